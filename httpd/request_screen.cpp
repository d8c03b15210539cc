#include "request_screen.h"

#include "byte_classes.h"
#include "request_path.h"
#include "tcp_port.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstring>

namespace zorvik::httpd {

namespace {

// Methods the server knows but does not serve (405); any other token but GET
// and HEAD is a method it does not know (501).
constexpr std::array<std::string_view, 7> kRefusedMethods = {"POST",    "PUT",   "DELETE", "PATCH",
                                                             "OPTIONS", "TRACE", "CONNECT"};

// "HTTP/" DIGIT "." DIGIT.
constexpr std::size_t kVersionLength = 8;

// RFC 3986 reg-name characters (unreserved and sub-delims; "%" checked apart).
bool is_host_char(char c)
{
    return is_unreserved(c) || is_sub_delim(c);
}

// host [":" port] as a Host field or the authority of an absolute-form
// target: a registered name, an IPv4 address or a bracketed IPv6 literal; no
// user information.
bool is_valid_authority(std::string_view authority)
{
    std::size_t i = 0;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            return false;
        }
        for (i = 1; i < close; ++i) {
            if (!is_hex_digit(authority[i]) && authority[i] != ':' && authority[i] != '.') {
                return false;
            }
        }
        i = close + 1;
    } else {
        while (i < authority.size() && authority[i] != ':') {
            if (authority[i] == '%') {
                if (i + 2 >= authority.size() || !is_hex_digit(authority[i + 1]) ||
                    !is_hex_digit(authority[i + 2])) {
                    return false;
                }
                i += 3;
                continue;
            }
            if (!is_host_char(authority[i])) {
                return false;
            }
            ++i;
        }
        if (i == 0) {
            return false;
        }
    }
    if (i == authority.size()) {
        return true;
    }
    if (authority[i] != ':') {
        return false;
    }
    const std::string_view port = authority.substr(i + 1);
    return port.size() <= kMaxPortDigits && std::all_of(port.begin(), port.end(), is_digit);
}

// The path and query of an origin-form ("/a?b") or http absolute-form
// ("http://host:8000/a?b") target; 400 for any other form.
Status split_target(std::string_view target, ScreenedRequest& request)
{
    constexpr std::string_view kScheme = "http://";
    std::string_view rest = target;
    if (target.front() != '/') {
        if (target.size() < kScheme.size() ||
            !equal_ignoring_ascii_case(target.substr(0, kScheme.size()), kScheme)) {
            return Status::BadRequest;
        }
        rest = target.substr(kScheme.size());
        const std::size_t authority_end = std::min(rest.find('/'), rest.find('?'));
        if (!is_valid_authority(rest.substr(0, authority_end))) {
            return Status::BadRequest;
        }
        rest = authority_end == std::string_view::npos ? std::string_view()
                                                       : rest.substr(authority_end);
    }
    const std::size_t question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    request.path = path.empty() ? "/" : std::string(path);
    request.query = question == std::string_view::npos ? "" : std::string(rest.substr(question));
    return Status::Ok;
}

constexpr bool is_optional_white_space(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_optional_white_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_optional_white_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A request line's parts, split where its first two spaces are; whether
// they are well formed is Beast's to tell.
struct RequestLine
{
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

RequestLine split_request_line(std::string_view line)
{
    RequestLine parts;
    const std::size_t method_end = std::min(line.find(' '), line.size());
    parts.method = line.substr(0, method_end);
    const std::string_view rest = line.substr(std::min(method_end + 1, line.size()));
    const std::size_t target_end = std::min(rest.find(' '), rest.size());
    parts.target = rest.substr(0, target_end);
    parts.version = rest.substr(std::min(target_end + 1, rest.size()));
    return parts;
}

// "HTTP/" DIGIT "." DIGIT, case-sensitive: a version, spoken here or not.
bool is_well_formed_version(std::string_view version)
{
    return version.size() == kVersionLength && version.substr(0, 5) == "HTTP/" &&
           is_digit(version[5]) && version[6] == '.' && is_digit(version[7]);
}

} // namespace

Status RequestScreen::take_field(std::string_view name, std::string_view raw_value)
{
    const std::string_view value = trimmed(raw_value);
    if (equal_ignoring_ascii_case(name, "Host")) {
        // Exactly one valid Host on HTTP/1.1; on HTTP/1.0 at most one, valid.
        ++hosts_;
        return hosts_ == 1 && is_valid_authority(value) ? Status::Ok : Status::BadRequest;
    }
    // A GET or HEAD has no body: any framing of one could be read two ways.
    // Only one Content-Length of zero says none.
    if (equal_ignoring_ascii_case(name, "Content-Length")) {
        const bool zero = !value.empty() &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c == '0'; });
        const bool first = !content_length_;
        content_length_ = true;
        return first && zero ? Status::Ok : Status::BadRequest;
    }
    if (equal_ignoring_ascii_case(name, "Transfer-Encoding")) {
        return Status::BadRequest;
    }
    // Proxy-Connection as Connection: some old clients and proxies send it.
    if (equal_ignoring_ascii_case(name, "Connection") ||
        equal_ignoring_ascii_case(name, "Proxy-Connection")) {
        std::string_view options = value;
        while (true) {
            const std::size_t comma = options.find(',');
            const std::string_view option = trimmed(options.substr(0, comma));
            // A list of tokens, empty elements allowed (RFC 9110 5.6.1).
            if (!option.empty() && !is_token(option)) {
                return Status::BadRequest;
            }
            close_asked_ = close_asked_ || equal_ignoring_ascii_case(option, "close");
            keep_alive_asked_ =
                keep_alive_asked_ || equal_ignoring_ascii_case(option, "keep-alive");
            if (comma == std::string_view::npos) {
                break;
            }
            options.remove_prefix(comma + 1);
        }
    }
    return Status::Ok;
}

Status RequestScreen::take_head(std::string_view head)
{
    // What Beast would read otherwise than a box on the way: a line feed
    // alone ending a line, and a line folded into the one before (obs-fold),
    // which Beast joins silently.
    for (std::size_t lf = head.find('\n'); lf != std::string_view::npos;
         lf = head.find('\n', lf + 1)) {
        const bool folds = lf + 1 < head.size() && (head[lf + 1] == ' ' || head[lf + 1] == '\t');
        if (head[lf - 1] != '\r' || folds) {
            return Status::BadRequest;
        }
    }
    const RequestLine line = split_request_line(head.substr(0, head.find('\r')));
    if (line.target.size() > kMaxTargetLength) {
        return Status::UriTooLong;
    }
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser.skip(true); // no body: the fields that would frame one are refused below
    boost::beast::error_code error;
    parser.put(boost::asio::const_buffer(head.data(), head.size()), error);
    if (error == http::error::bad_version) {
        return is_well_formed_version(line.version) ? Status::HttpVersionNotSupported
                                                    : Status::BadRequest;
    }
    if (error || !parser.is_done()) {
        return Status::BadRequest;
    }
    request_.http10 = parser.get().version() == 10;
    if (!is_acceptable_request_target(line.target)) {
        return Status::BadRequest;
    }
    if (!request_.head && line.method != "GET") {
        const bool known = std::find(kRefusedMethods.begin(), kRefusedMethods.end(), line.method) !=
                           kRefusedMethods.end();
        return known ? Status::MethodNotAllowed : Status::NotImplemented;
    }
    if (const Status split = split_target(line.target, request_); split != Status::Ok) {
        return split;
    }
    for (const auto& field : parser.get()) {
        const auto name = field.name_string();
        const auto value = field.value();
        const Status status = take_field(std::string_view(name.data(), name.size()),
                                         std::string_view(value.data(), value.size()));
        if (status != Status::Ok) {
            return status;
        }
    }
    if (!request_.http10 && hosts_ == 0) {
        return Status::BadRequest;
    }
    request_.keep_alive = !close_asked_ && (!request_.http10 || keep_alive_asked_);
    return Status::Ok;
}

bool RequestScreen::past_a_limit(std::string_view received) const
{
    if (at_ > kMaxHead) {
        return true;
    }
    if (!started_) {
        return false;
    }
    // Line ends and the final empty line count toward neither part: the one
    // the bytes so far end with, or may begin to, is left out.
    const std::size_t part_start = fields_start_ == 0 ? start_ : fields_start_;
    std::size_t seen = at_;
    seen -= seen > part_start && received[seen - 1] == '\n' ? 1 : 0;
    seen -= seen > part_start && received[seen - 1] == '\r' ? 1 : 0;
    return seen - part_start > (fields_start_ == 0 ? kMaxRequestLine : kMaxFieldSection);
}

Status RequestScreen::status_past_the_limit(std::string_view head) const
{
    if (fields_start_ != 0) {
        return Status::RequestHeaderFieldsTooLarge;
    }
    // Judged on the bytes up to the line's limit, however many came since.
    const std::string_view line =
        head.substr(0, std::min(head.find_first_of("\r\n"), kMaxRequestLine + 1));
    return split_request_line(line).target.size() > kMaxTargetLength ? Status::UriTooLong
                                                                     : Status::BadRequest;
}

NextRequest RequestScreen::next(std::string_view received)
{
    // Empty lines before the request line, CRLF or LF, are skipped.
    while (!started_ && at_ < received.size() && at_ <= kMaxHead) {
        const std::string_view rest = received.substr(at_);
        if (rest.front() == '\n') {
            ++at_;
        } else if (rest.substr(0, 2) == "\r\n") {
            at_ += 2;
        } else if (rest == "\r") {
            break; // its line feed to come
        } else {
            started_ = true;
            start_ = at_;
            line_start_ = at_;
        }
    }
    // Then line by line, up to the empty line that ends the head.
    const std::size_t end = std::min(received.size(), kMaxHead + 1);
    bool complete = false;
    while (started_ && !complete && at_ < end && !past_a_limit(received)) {
        const void* lf = std::memchr(received.data() + at_, '\n', end - at_);
        at_ = lf == nullptr ? end : std::size_t(static_cast<const char*>(lf) - received.data()) + 1;
        if (lf == nullptr || past_a_limit(received)) {
            break;
        }
        const std::size_t length = at_ - line_start_;
        complete =
            fields_start_ != 0 && (length == 1 || (length == 2 && received[line_start_] == '\r'));
        fields_start_ = fields_start_ == 0 ? at_ : fields_start_;
        line_start_ = at_;
    }
    NextRequest next;
    const bool past = past_a_limit(received);
    if (!past && !complete) {
        return next;
    }
    const std::string_view head = received.substr(start_, at_ - start_);
    // Whatever else is wrong with it, a HEAD is refused without a body.
    request_.head = head.substr(0, 5) == "HEAD ";
    const Status status = past ? status_past_the_limit(head) : take_head(head);
    if (status != Status::Ok) {
        next.state = NextRequest::State::Refused;
        next.refusal = status;
        next.request.head = request_.head;
    } else {
        next.state = NextRequest::State::Ready;
        next.consumed = at_;
        next.request = std::move(request_);
    }
    *this = RequestScreen();
    return next;
}

} // namespace zorvik::httpd
