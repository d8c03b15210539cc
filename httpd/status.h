#pragma once

namespace zorvik::httpd {

// Every status the server answers with; there is no other. A refusal, a
// reply and a test name one of these, never a number, so that an answer
// with a status nobody wrote a reason phrase for cannot be made.
enum class Status : unsigned {
    Ok = 200,
    MovedPermanently = 301,
    BadRequest = 400,
    NotFound = 404,
    MethodNotAllowed = 405,
    UriTooLong = 414,
    RequestHeaderFieldsTooLarge = 431,
    InternalServerError = 500,
    NotImplemented = 501,
    ServiceUnavailable = 503,
    HttpVersionNotSupported = 505,
};

// The three digits of the status line.
constexpr unsigned code_of(Status status)
{
    return static_cast<unsigned>(status);
}

} // namespace zorvik::httpd
