#include "replies.h"

#include <algorithm>
#include <array>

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
    unsigned status;
    std::string_view reason;
    std::string_view extra_fields;
    bool closes;
};

// Every status the server answers with. Only 404 keeps the connection: the
// others answer a request the server would not read to its end, or a fault.
constexpr std::array<StatusText, 11> kStatuses = {{
    {200, "OK", "", false},
    {301, "Moved Permanently", "", false},
    {400, "Bad Request", "", true},
    {404, "Not Found", "", false},
    {405, "Method Not Allowed", "Allow: GET, HEAD\r\n", true},
    {414, "URI Too Long", "", true},
    {431, "Request Header Fields Too Large", "", true},
    {500, "Internal Server Error", "", true},
    {501, "Not Implemented", "", true},
    {503, "Service Unavailable", "Retry-After: 1\r\n", true},
    {505, "HTTP Version Not Supported", "", true},
}};

const StatusText& text_of(unsigned status)
{
    const auto* found =
        std::find_if(kStatuses.begin(), kStatuses.end(),
                     [status](const StatusText& text) { return text.status == status; });
    return found != kStatuses.end() ? *found : text_of(500);
}

std::string head_of(const StatusText& text, std::string_view content_type, std::uint64_t length,
                    std::string_view more_fields)
{
    std::string head;
    head.reserve(256 + more_fields.size());
    head.append("HTTP/1.1 ").append(std::to_string(text.status)).append(" ").append(text.reason);
    head.append("\r\nContent-Type: ").append(content_type);
    head.append("\r\nContent-Length: ").append(std::to_string(length)).append("\r\n");
    head.append(kCommonFields).append(text.extra_fields).append(more_fields);
    return head;
}

Reply make_reply(const StatusText& text, std::string_view content_type, std::string_view body,
                 std::string_view more_fields)
{
    std::string bytes = head_of(text, content_type, body.size(), more_fields);
    Reply reply;
    reply.head_length = bytes.size();
    bytes.append(body);
    reply.bytes = std::make_shared<const std::string>(std::move(bytes));
    reply.status = text.status;
    reply.closes = text.closes;
    return reply;
}

Reply make_status_reply(unsigned status)
{
    const StatusText& text = text_of(status);
    return make_reply(text, kPlainTextType, std::string(text.reason) + "\n", "");
}

} // namespace

Reply file_reply(std::string_view content_type, std::string_view body)
{
    return make_reply(text_of(200), content_type, body, "");
}

Reply streamed_file_head(std::string_view content_type, std::uint64_t length)
{
    Reply reply;
    reply.bytes =
        std::make_shared<const std::string>(head_of(text_of(200), content_type, length, ""));
    reply.head_length = reply.bytes->size();
    reply.status = 200;
    return reply;
}

Reply status_reply(unsigned status)
{
    // Built once; every answer with the status shares the bytes.
    static const std::array<Reply, kStatuses.size()> canned = [] {
        std::array<Reply, kStatuses.size()> replies;
        for (std::size_t i = 0; i < kStatuses.size(); ++i) {
            replies[i] = make_status_reply(kStatuses[i].status);
        }
        return replies;
    }();
    const auto* found = std::find_if(canned.begin(), canned.end(), [status](const Reply& reply) {
        return reply.status == status;
    });
    return found != canned.end() ? *found : status_reply(500);
}

Reply come_back_reply()
{
    static const Reply reply = make_reply(text_of(503), kHtmlType, kComeBackPage, "");
    return reply;
}

Reply redirect_reply(std::string_view location)
{
    const StatusText& text = text_of(301);
    std::string field = "Location: ";
    field.append(location).append("\r\n");
    return make_reply(text, kPlainTextType, std::string(text.reason) + "\n", field);
}

} // namespace zorvik::httpd
