#include "request_screen.h"

#include "byte_classes.h"
#include "request_path.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <limits>

namespace zorvik::httpd {

namespace http = boost::beast::http;
using boost::beast::error_code;
using BeastView = boost::beast::string_view;

namespace {

// Methods the server knows but does not serve (405); any other token but GET
// and HEAD is a method it does not know (501).
constexpr std::array<std::string_view, 7> kRefusedMethods = {"POST",    "PUT",   "DELETE", "PATCH",
                                                             "OPTIONS", "TRACE", "CONNECT"};

// "65535": a longer port is no port.
constexpr std::size_t kMaxPortDigits = 5;

std::string_view view(BeastView text)
{
    return std::string_view(text.data(), text.size());
}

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

// Beast's parser, used for its grammar (tokens, field characters, framing of
// Content-Length and chunked), with the fields it leaves alone counted here.
class FieldCounter final : public http::basic_parser<true>
{
public:
    int hosts = 0;
    bool hosts_valid = true;
    int content_lengths = 0;
    bool content_length_zero = true;
    int transfer_encodings = 0;

private:
    void on_request_impl(http::verb, BeastView, BeastView, int, error_code&) override {}
    void on_response_impl(int, BeastView, int, error_code&) override {}

    void on_field_impl(http::field name, BeastView, BeastView value, error_code&) override
    {
        switch (name) {
        case http::field::host:
            ++hosts;
            hosts_valid = hosts_valid && is_valid_authority(view(value));
            break;
        case http::field::content_length:
            // "5, 5" in one field counts as two.
            content_lengths += 1 + static_cast<int>(std::count(value.begin(), value.end(), ','));
            content_length_zero =
                content_length_zero && !value.empty() &&
                std::all_of(value.begin(), value.end(), [](char c) { return c == '0'; });
            break;
        case http::field::transfer_encoding:
            ++transfer_encodings;
            break;
        default:
            break;
        }
    }

    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(BeastView body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// The parts of a request line "METHOD SP TARGET SP HTTP/x.y".
struct RequestLine
{
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

// The line's three parts, or the status to refuse it with.
Result<RequestLine, Status> split_request_line(std::string_view line)
{
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        return failure(Status::BadRequest);
    }
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return failure(Status::BadRequest);
    }
    RequestLine parts;
    parts.method = line.substr(0, first);
    parts.target = line.substr(first + 1, second - first - 1);
    parts.version = line.substr(second + 1);
    if (!is_token(parts.method) || parts.target.empty()) {
        return failure(Status::BadRequest);
    }
    // "HTTP/" DIGIT "." DIGIT, case-sensitive; other versions are well formed
    // but not spoken here.
    const std::string_view version = parts.version;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) ||
        version[6] != '.' || !is_digit(version[7])) {
        return failure(Status::BadRequest);
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return failure(Status::HttpVersionNotSupported);
    }
    if (parts.target.size() > RequestScreen::kMaxTargetLength) {
        return failure(Status::UriTooLong);
    }
    if (!is_acceptable_request_target(parts.target)) {
        return failure(Status::BadRequest);
    }
    return parts;
}

// What Beast does not refuse: obs-fold (it unfolds it), a bare LF.
bool has_clean_field_lines(std::string_view fields)
{
    std::size_t start = 0;
    while (start < fields.size()) {
        const std::size_t end = fields.find('\n', start);
        if (end == std::string_view::npos || end == start || fields[end - 1] != '\r') {
            return false;
        }
        if (fields[start] == ' ' || fields[start] == '\t') {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The path and query of an origin-form ("/a?b") or http absolute-form
// ("http://host:8000/a?b") target; 400 for any other form.
Result<ScreenedRequest, Status> split_target(std::string_view target)
{
    constexpr std::string_view kScheme = "http://";
    std::string_view rest = target;
    if (target.front() != '/') {
        if (target.size() < kScheme.size() ||
            !equal_ignoring_ascii_case(target.substr(0, kScheme.size()), kScheme)) {
            return failure(Status::BadRequest);
        }
        rest = target.substr(kScheme.size());
        const std::size_t authority_end = std::min(rest.find('/'), rest.find('?'));
        if (!is_valid_authority(rest.substr(0, authority_end))) {
            return failure(Status::BadRequest);
        }
        rest = authority_end == std::string_view::npos ? std::string_view()
                                                       : rest.substr(authority_end);
    }
    const std::size_t question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    ScreenedRequest request;
    request.path = path.empty() ? "/" : std::string(path);
    request.query = question == std::string_view::npos ? "" : std::string(rest.substr(question));
    return request;
}

// The status for a request whose header block outgrew the limits.
Status overflow_refusal(std::string_view request)
{
    const std::size_t line_end = request.find('\n');
    const std::string_view line = request.substr(0, line_end);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        return Status::BadRequest;
    }
    const std::size_t second = line.find(' ', first + 1);
    const std::size_t target_length =
        (second == std::string_view::npos ? line.size() : second) - first - 1;
    if (target_length > RequestScreen::kMaxTargetLength) {
        return Status::UriTooLong;
    }
    return line_end == std::string_view::npos ? Status::BadRequest
                                              : Status::RequestHeaderFieldsTooLarge;
}

} // namespace

Framing RequestScreen::frame(std::string_view received, std::size_t resume_at)
{
    Framing framing;
    std::size_t start = 0;
    while (true) {
        if (received.substr(start, 2) == "\r\n") {
            start += 2;
        } else if (received.substr(start, 1) == "\n") {
            start += 1;
        } else {
            break;
        }
    }
    framing.skipped = start;
    // The end is a line feed followed by an empty line: "\n\r\n", or "\n\n"
    // from a client that ends lines with LF alone (refused by the screen).
    std::size_t at = std::max(start, resume_at);
    while (true) {
        const std::size_t line_feed = received.find('\n', at);
        if (line_feed == std::string_view::npos) {
            at = received.size();
            break;
        }
        const std::string_view after = received.substr(line_feed + 1, 2);
        if (after.empty() || after == "\r") {
            at = line_feed; // undecided until the next bytes arrive
            break;
        }
        if (after.front() == '\n' || after == "\r\n") {
            framing.state = Framing::State::Complete;
            framing.length = line_feed + 1 + (after.front() == '\n' ? 1 : 2) - start;
            return framing;
        }
        at = line_feed + 1;
    }
    const std::string_view request = received.substr(start);
    const bool line_too_long =
        request.size() > kMaxRequestLine &&
        request.substr(0, kMaxRequestLine).find('\n') == std::string_view::npos;
    if (line_too_long || request.size() > kMaxHeaderBlock) {
        framing.state = Framing::State::TooLarge;
        framing.refusal = overflow_refusal(request);
        return framing;
    }
    framing.scanned = at;
    return framing;
}

ScreenResult RequestScreen::screen(std::string_view block)
{
    const std::size_t line_end = block.find('\n');
    // Whatever else is wrong with it, a HEAD is refused without a body.
    const bool head = block.substr(0, 5) == "HEAD ";
    const auto refused = [head](Status status) { return failure(Refusal{status, head}); };
    if (line_end == std::string_view::npos || line_end == 0 || block[line_end - 1] != '\r') {
        return refused(Status::BadRequest);
    }
    const Result<RequestLine, Status> split = split_request_line(block.substr(0, line_end - 1));
    if (!split) {
        return refused(split.error());
    }
    const RequestLine& line = split.value();
    // The field lines, without the final empty line.
    const std::size_t fields_start = line_end + 1;
    const std::size_t final_line = block.size() >= 2 && block[block.size() - 2] == '\r' ? 2 : 1;
    const std::string_view fields =
        block.substr(fields_start, block.size() - fields_start - final_line);
    if (fields.size() > kMaxFieldSection) {
        return refused(Status::RequestHeaderFieldsTooLarge);
    }
    if (final_line != 2 || !has_clean_field_lines(fields)) {
        return refused(Status::BadRequest);
    }

    FieldCounter parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBlock + 2));
    // A body is refused below, never read, whatever its length; boost::none
    // would refuse every Content-Length in Boost 1.74, even 0.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code error;
    parser.put(boost::asio::const_buffer(block.data(), block.size()), error);
    if (error || !parser.is_header_done()) {
        return refused(Status::BadRequest);
    }

    if (!head && line.method != "GET") {
        const bool known = std::find(kRefusedMethods.begin(), kRefusedMethods.end(), line.method) !=
                           kRefusedMethods.end();
        return refused(known ? Status::MethodNotAllowed : Status::NotImplemented);
    }
    const bool http10 = line.version == "HTTP/1.0";
    // Exactly one valid Host on HTTP/1.1; on HTTP/1.0 at most one, valid.
    if (parser.hosts > 1 || !parser.hosts_valid || (!http10 && parser.hosts == 0)) {
        return refused(Status::BadRequest);
    }
    // A GET or HEAD has no body: any framing of one could be read two ways.
    if (parser.transfer_encodings > 0 || parser.content_lengths > 1 ||
        !parser.content_length_zero) {
        return refused(Status::BadRequest);
    }

    Result<ScreenedRequest, Status> target = split_target(line.target);
    if (!target) {
        return refused(target.error());
    }
    ScreenedRequest request = std::move(target).value();
    request.head = head;
    request.http10 = http10;
    request.keep_alive = parser.keep_alive();
    return request;
}

NextRequest RequestScreen::next(std::string_view received, std::size_t resume_at)
{
    const Framing framing = frame(received, resume_at);
    NextRequest next;
    switch (framing.state) {
    case Framing::State::NeedMore:
        next.scanned = framing.scanned;
        return next;
    case Framing::State::TooLarge:
        next.state = NextRequest::State::Refused;
        next.refusal = framing.refusal;
        return next;
    case Framing::State::Complete:
        break;
    }
    ScreenResult screened = screen(received.substr(framing.skipped, framing.length));
    if (!screened) {
        next.state = NextRequest::State::Refused;
        next.refusal = screened.error().status;
        next.request.head = screened.error().head;
        return next;
    }
    next.state = NextRequest::State::Ready;
    next.consumed = framing.skipped + framing.length;
    next.request = std::move(screened).value();
    return next;
}

} // namespace zorvik::httpd
