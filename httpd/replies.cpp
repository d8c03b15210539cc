#include "replies.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zorvik::httpd {

namespace {

constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// What a student's browser shows while the teacher's page cannot be read
// whole; the refresh asks for the same address again.
constexpr std::string_view kComeBackPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"ru\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<meta http-equiv=\"refresh\" content=\"1\">\n"
    "<title>Zorvik</title>\n"
    "</head>\n"
    "<body style=\"background: #6699cc; color: #fff;\">\n"
    "<h3 style=\"text-align: center;\">Страница обновляется. Ожидайте...</h3>\n"
    "</body>\n"
    "</html>\n";

// The fields every answer carries: the page changes while the server runs
// (Start writes it, Stop blanks it), and browsers must not guess types.
constexpr std::string_view kCommonFields = "Cache-Control: no-store\r\n"
                                           "X-Content-Type-Options: nosniff\r\n";

struct StatusText
{
    std::string_view reason;
    std::string_view extra_fields;
    bool closes;
};

// Only 200, 301 and 404 keep the connection: the others answer a request the
// server would not read to its end, or a fault. A switch without a default,
// so that the compiler names a status left out here; a number that is no
// status has no text.
constexpr std::optional<StatusText> text_of(Status status)
{
    switch (status) {
    case Status::Ok:
        return StatusText{"OK", "", false};
    case Status::MovedPermanently:
        return StatusText{"Moved Permanently", "", false};
    case Status::BadRequest:
        return StatusText{"Bad Request", "", true};
    case Status::NotFound:
        return StatusText{"Not Found", "", false};
    case Status::MethodNotAllowed:
        return StatusText{"Method Not Allowed", "Allow: GET, HEAD\r\n", true};
    case Status::UriTooLong:
        return StatusText{"URI Too Long", "", true};
    case Status::RequestHeaderFieldsTooLarge:
        return StatusText{"Request Header Fields Too Large", "", true};
    case Status::InternalServerError:
        return StatusText{"Internal Server Error", "", true};
    case Status::NotImplemented:
        return StatusText{"Not Implemented", "", true};
    case Status::ServiceUnavailable:
        return StatusText{"Service Unavailable", "Retry-After: 1\r\n", true};
    case Status::HttpVersionNotSupported:
        return StatusText{"HTTP Version Not Supported", "", true};
    }
    return std::nullopt;
}

StatusText known_text_of(Status status)
{
    const std::optional<StatusText> text = text_of(status);
    if (!text) {
        // Only a number cast to Status gets here: a fault of the caller,
        // not an answer to guess.
        std::abort();
    }
    return *text;
}

// The three-digit codes, among which every status lies.
constexpr unsigned kFirstCode = 100;
constexpr unsigned kLastCode = 599;

std::string head_of(Status status, std::string_view content_type, std::uint64_t length,
                    std::string_view more_fields)
{
    const StatusText text = known_text_of(status);
    std::string head;
    head.reserve(256 + more_fields.size());
    head.append("HTTP/1.1 ").append(std::to_string(code_of(status))).append(" ");
    head.append(text.reason);
    head.append("\r\nContent-Type: ").append(content_type);
    head.append("\r\nContent-Length: ").append(std::to_string(length)).append("\r\n");
    head.append(kCommonFields).append(text.extra_fields).append(more_fields);
    return head;
}

Reply make_reply(Status status, std::string_view content_type, std::string_view body,
                 std::string_view more_fields)
{
    std::string bytes = head_of(status, content_type, body.size(), more_fields);
    Reply reply;
    reply.head_length = bytes.size();
    bytes.append(body);
    reply.bytes = std::make_shared<const std::string>(std::move(bytes));
    const StatusText text = known_text_of(status);
    reply.status = status;
    reply.closes = text.closes;
    return reply;
}

// The body of a short answer: its reason phrase.
std::string reason_body(Status status)
{
    return std::string(known_text_of(status).reason) + "\n";
}

Reply make_status_reply(Status status)
{
    return make_reply(status, kPlainTextType, reason_body(status), "");
}

} // namespace

Reply file_reply(std::string_view content_type, std::string_view body)
{
    return make_reply(Status::Ok, content_type, body, "");
}

Reply streamed_file_head(std::string_view content_type, std::uint64_t length)
{
    Reply reply;
    reply.bytes =
        std::make_shared<const std::string>(head_of(Status::Ok, content_type, length, ""));
    reply.head_length = reply.bytes->size();
    reply.status = Status::Ok;
    return reply;
}

Reply status_reply(Status status)
{
    // Built once for every status there is; every answer with it shares the bytes.
    static const std::vector<Reply> canned = [] {
        std::vector<Reply> replies;
        for (unsigned code = kFirstCode; code <= kLastCode; ++code) {
            if (text_of(static_cast<Status>(code))) {
                replies.push_back(make_status_reply(static_cast<Status>(code)));
            }
        }
        return replies;
    }();
    const auto found = std::find_if(canned.begin(), canned.end(), [status](const Reply& reply) {
        return reply.status == status;
    });
    return found != canned.end() ? *found : make_status_reply(status);
}

Reply come_back_reply()
{
    static const Reply reply = make_reply(Status::ServiceUnavailable, kHtmlType, kComeBackPage, "");
    return reply;
}

std::array<std::string_view, 4> answer_parts(const Reply& reply, std::string_view date_field,
                                             ConnectionField field, bool head_only)
{
    std::string_view end_of_head = "\r\n";
    if (field == ConnectionField::Close) {
        end_of_head = "Connection: close\r\n\r\n";
    } else if (field == ConnectionField::StayOpenHttp10) {
        end_of_head = "Connection: keep-alive\r\n\r\n";
    }
    return {reply.head(), date_field, end_of_head, head_only ? std::string_view() : reply.body()};
}

std::string come_back_answer(std::string_view date_field)
{
    std::string answer;
    for (const std::string_view part :
         answer_parts(come_back_reply(), date_field, ConnectionField::Close, false)) {
        answer.append(part);
    }
    return answer;
}

Reply redirect_reply(std::string_view location)
{
    std::string field = "Location: ";
    field.append(location).append("\r\n");
    return make_reply(Status::MovedPermanently, kPlainTextType,
                      reason_body(Status::MovedPermanently), field);
}

} // namespace zorvik::httpd
