#pragma once

#include "status.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik::httpd {

// An answer ready to send but for the two things a connection adds: the Date
// field and the end of the head (with the Connection field it needs). The
// bytes are the status line and fields, each ending in CRLF, then the body;
// they are shared, never changed, so one copy serves every client.
struct Reply
{
    std::shared_ptr<const std::string> bytes;
    std::size_t head_length = 0; // bytes before the body
    Status status = Status::Ok;
    bool closes = false; // the connection ends after this answer

    std::string_view head() const { return std::string_view(*bytes).substr(0, head_length); }
    std::string_view body() const { return std::string_view(*bytes).substr(head_length); }
};

// 200 with the whole file in it.
Reply file_reply(std::string_view content_type, std::string_view body);

// The head of a 200 whose body of `length` bytes is streamed after it.
Reply streamed_file_head(std::string_view content_type, std::uint64_t length);

// A short plain-text answer such as "Not Found" for a status; every one but
// 200, 301 and 404 ends the connection. 405 carries Allow, 503 Retry-After.
Reply status_reply(Status status);

// 503 with a small page, in Russian, that asks for itself again after a
// second: a browser ignores Retry-After and would show a bare 503 for good.
// Ends the connection, as 503 does.
Reply come_back_reply();

// How an answer's head ends: what the connection does after it.
enum class ConnectionField {
    StayOpen,       // HTTP/1.1 stays open unless told otherwise
    StayOpenHttp10, // HTTP/1.0 only when told
    Close
};

// The bytes of an answer as they go out, in order: `reply`'s head, the
// `date_field` ("Date: ...\r\n"), the end of the head that `field` asks
// for, and the body unless `head_only` (a HEAD, or a body streamed apart).
// Every answer the server sends is written from these.
std::array<std::string_view, 4> answer_parts(const Reply& reply, std::string_view date_field,
                                             ConnectionField field, bool head_only);

// come_back_reply() whole and closing, for a client turned away before it
// has a connection of the server's.
std::string come_back_answer(std::string_view date_field);

// 301 to `location`, which the caller has percent-encoded: it goes into the
// head as it is.
Reply redirect_reply(std::string_view location);

} // namespace zorvik::httpd
