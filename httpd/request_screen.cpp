#include "request_screen.h"

#include "byte_classes.h"
#include "request_path.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zorvik::httpd {

namespace {

// Methods the server knows but does not serve (405); any other token but GET
// and HEAD is a method it does not know (501).
constexpr std::array<std::string_view, 7> kRefusedMethods = {"POST",    "PUT",   "DELETE", "PATCH",
                                                             "OPTIONS", "TRACE", "CONNECT"};

// "HTTP/" DIGIT "." DIGIT.
constexpr std::size_t kVersionLength = 8;

// "65535": a longer port is no port.
constexpr std::size_t kMaxPortDigits = 5;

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

// RFC 9110 field-vchar, SP and HTAB: what a field value may hold. Bytes
// beyond ASCII (obs-text) pass; NUL, other controls, DEL and a lone CR do not.
constexpr bool is_field_value_byte(char c)
{
    return c == '\t' || !is_control(c);
}

// What a target holds until the space after it; judged whole when the line is.
constexpr bool is_target_byte(char c)
{
    return c != ' ' && c != '\r' && c != '\n';
}

// A byte class as a table, for the runs of a head that carry no news.
using ByteTable = std::array<bool, 256>;

template <typename Rule> constexpr ByteTable table_of(Rule rule)
{
    ByteTable table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        table[byte] = rule(static_cast<char>(byte));
    }
    return table;
}

constexpr ByteTable kTokenBytes = table_of(is_token_char);
constexpr ByteTable kTargetBytes = table_of(is_target_byte);
constexpr ByteTable kFieldValueBytes = table_of(is_field_value_byte);

// Where a run of bytes of `table`'s class from `from` ends, at `limit` at most.
std::size_t run_end(std::string_view received, std::size_t from, std::size_t limit,
                    const ByteTable& table)
{
    const std::size_t end = std::min(received.size(), limit);
    while (from < end && table[static_cast<unsigned char>(received[from])]) {
        ++from;
    }
    return from;
}

// The same for a field value, which is most of a head, eight bytes at a
// time while none of them is a control (tab included) or DEL.
std::size_t value_run_end(std::string_view received, std::size_t from, std::size_t limit)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    const std::size_t end = std::min(received.size(), limit);
    while (from + sizeof(std::uint64_t) <= end) {
        std::uint64_t word = 0;
        std::memcpy(&word, received.data() + from, sizeof word);
        // A high bit for a byte below 0x20, and for a byte equal to 0x7f.
        const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
        const std::uint64_t del =
            ((word ^ (kOnes * 0x7f)) - kOnes) & ~(word ^ (kOnes * 0x7f)) & kHighBits;
        if ((below_space | del) != 0) {
            break;
        }
        from += sizeof word;
    }
    return run_end(received, from, end, kFieldValueBytes);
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

} // namespace

Status RequestScreen::take_request_line(std::string_view received)
{
    const std::string_view method = received.substr(line_start_, target_start_ - 1 - line_start_);
    const std::string_view target =
        received.substr(target_start_, version_start_ - 1 - target_start_);
    // Ended by CRLF, at_ - 2.
    const std::string_view version = received.substr(version_start_, at_ - 2 - version_start_);
    // Case-sensitive; other versions are well formed but not spoken here.
    if (version.size() != kVersionLength || version.substr(0, 5) != "HTTP/" ||
        !is_digit(version[5]) || version[6] != '.' || !is_digit(version[7])) {
        return Status::BadRequest;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return Status::HttpVersionNotSupported;
    }
    request_.http10 = version == "HTTP/1.0";
    if (!is_acceptable_request_target(target)) {
        return Status::BadRequest;
    }
    if (!request_.head && method != "GET") {
        const bool known = std::find(kRefusedMethods.begin(), kRefusedMethods.end(), method) !=
                           kRefusedMethods.end();
        return known ? Status::MethodNotAllowed : Status::NotImplemented;
    }
    return split_target(target, request_);
}

Status RequestScreen::take_field_line(std::string_view received)
{
    const std::string_view name = received.substr(line_start_, colon_ - line_start_);
    const std::string_view value = trimmed(received.substr(colon_ + 1, at_ - 2 - (colon_ + 1)));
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

Status RequestScreen::take_end_of_head()
{
    if (!request_.http10 && hosts_ == 0) {
        return Status::BadRequest;
    }
    request_.keep_alive = !close_asked_ && (!request_.http10 || keep_alive_asked_);
    return Status::Ok;
}

Status RequestScreen::status_past_the_limit() const
{
    switch (phase_) {
    case Phase::Target:
        return at_ - target_start_ > kMaxTargetLength ? Status::UriTooLong : Status::BadRequest;
    case Phase::FieldLineStart:
    case Phase::FieldName:
    case Phase::FieldValue:
    case Phase::FieldValueCr:
    case Phase::FinalCr:
        return Status::RequestHeaderFieldsTooLarge;
    default:
        return Status::BadRequest;
    }
}

NextRequest RequestScreen::next(std::string_view received)
{
    bool complete = false;
    while (at_ < received.size() && !complete) {
        // Inside a target, a name or a value only the byte ending it matters:
        // the run before it is passed at once, within the limits.
        switch (phase_) {
        case Phase::Target:
            at_ = run_end(received, at_,
                          std::min({kMaxHead, line_start_ + kMaxRequestLine,
                                    target_start_ + kMaxTargetLength}),
                          kTargetBytes);
            break;
        case Phase::FieldName:
            at_ = run_end(received, at_, std::min(kMaxHead, fields_start_ + kMaxFieldSection),
                          kTokenBytes);
            break;
        case Phase::FieldValue:
            at_ =
                value_run_end(received, at_, std::min(kMaxHead, fields_start_ + kMaxFieldSection));
            break;
        default:
            break;
        }
        if (at_ == received.size()) {
            break;
        }
        const char c = received[at_++];
        Status fault = Status::Ok;
        switch (phase_) {
        case Phase::EmptyLine:
            if (c == '\r') {
                phase_ = Phase::EmptyLineCr;
            } else if (c != '\n') {
                line_start_ = at_ - 1;
                phase_ = Phase::Method;
                fault = is_token_char(c) ? Status::Ok : Status::BadRequest;
            }
            break;
        case Phase::EmptyLineCr:
            phase_ = Phase::EmptyLine;
            fault = c == '\n' ? Status::Ok : Status::BadRequest;
            break;
        case Phase::Method:
            if (c == ' ') {
                // Whatever else is wrong with it, a HEAD is refused without a body.
                request_.head = received.substr(line_start_, at_ - 1 - line_start_) == "HEAD";
                target_start_ = at_;
                phase_ = Phase::Target;
            } else if (!is_token_char(c)) {
                fault = Status::BadRequest;
            }
            break;
        case Phase::Target:
            if (c == ' ') {
                version_start_ = at_;
                phase_ = Phase::Version;
                fault = version_start_ - target_start_ == 1 ? Status::BadRequest : Status::Ok;
            } else if (c == '\r' || c == '\n') {
                fault = Status::BadRequest; // no version: HTTP/0.9 is not spoken
            }
            break;
        case Phase::Version:
            if (c == '\r') {
                phase_ = Phase::RequestLineCr;
            } else if (c == '\n' || at_ - version_start_ > kVersionLength) {
                fault = Status::BadRequest;
            }
            break;
        case Phase::RequestLineCr:
            fault = c == '\n' ? take_request_line(received) : Status::BadRequest;
            fields_start_ = at_;
            line_start_ = at_;
            phase_ = Phase::FieldLineStart;
            break;
        case Phase::FieldLineStart:
            if (c == '\r') {
                phase_ = Phase::FinalCr;
            } else if (is_token_char(c)) {
                phase_ = Phase::FieldName;
            } else {
                // A space or tab here folds the line before (obs-fold); a
                // colon begins an empty name; a lone LF ends no line.
                fault = Status::BadRequest;
            }
            break;
        case Phase::FieldName:
            if (c == ':') {
                colon_ = at_ - 1;
                phase_ = Phase::FieldValue;
            } else if (!is_token_char(c)) {
                fault = Status::BadRequest; // a space before the colon, no colon
            }
            break;
        case Phase::FieldValue:
            if (c == '\r') {
                phase_ = Phase::FieldValueCr;
            } else if (!is_field_value_byte(c)) {
                fault = Status::BadRequest;
            }
            break;
        case Phase::FieldValueCr:
            fault = c == '\n' ? take_field_line(received) : Status::BadRequest;
            line_start_ = at_;
            phase_ = Phase::FieldLineStart;
            break;
        case Phase::FinalCr:
            complete = c == '\n';
            fault = complete ? take_end_of_head() : Status::BadRequest;
            break;
        case Phase::Refused:
            phase_ = c == '\n' ? Phase::RefusedLf : Phase::Refused;
            break;
        case Phase::RefusedLf:
            complete = c == '\n';
            phase_ = c == '\r' ? Phase::RefusedLfCr : Phase::Refused;
            break;
        case Phase::RefusedLfCr:
            complete = c == '\n';
            phase_ = Phase::Refused;
            break;
        }
        if (fault != Status::Ok && refusal_ == Status::Ok) {
            refusal_ = fault;
            phase_ = c == '\n' ? Phase::RefusedLf : Phase::Refused;
        }
        // Line ends and the final empty line count toward neither part.
        const bool in_request_line = phase_ >= Phase::Method && phase_ <= Phase::Version;
        const bool in_fields = phase_ >= Phase::FieldLineStart && phase_ <= Phase::FieldValueCr;
        if (at_ > kMaxHead || (in_request_line && at_ - line_start_ > kMaxRequestLine) ||
            (phase_ == Phase::Target && at_ - target_start_ > kMaxTargetLength) ||
            (in_fields && at_ - fields_start_ > kMaxFieldSection)) {
            if (refusal_ == Status::Ok) {
                refusal_ = status_past_the_limit();
            }
            complete = true;
        }
    }
    NextRequest next;
    if (!complete) {
        return next;
    }
    if (refusal_ != Status::Ok) {
        next.state = NextRequest::State::Refused;
        next.refusal = refusal_;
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
