#pragma once

#include "status.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::httpd {

// A GET or HEAD that passed every request rule, to be answered from the
// document root.
struct ScreenedRequest
{
    bool head = false;       // HEAD: the answer carries no body
    bool keep_alive = false; // the connection may stay open after the answer
    bool http10 = false;     // HTTP/1.0: staying open must be said in the answer
    std::string path;        // the target's path as sent, not decoded: "/img/a%20b.png"
    std::string query;       // "?..." as sent, or empty
};

// What a connection does next with the bytes it has received.
struct NextRequest
{
    enum class State {
        NeedMore, // read more
        Refused,  // answer `refusal` (without a body to a HEAD) and close
        Ready     // answer `request`, after dropping `consumed` bytes
    };
    State state = State::NeedMore;
    std::size_t consumed = 0;
    Status refusal = Status::BadRequest; // Refused: the status to answer with
    ScreenedRequest request;             // Refused: only `head`, when it was a HEAD
};

// The server's request rules, stricter than most servers because school
// proxies and filters may sit in between: one message must never be read in
// two ways. One pass over a connection's bytes as they arrive, each looked at
// once, and what it keeps of a line (method, target, version, the few fields
// it reads) once more when the line is whole. Raw bytes only, so tests and
// fuzzers call it directly. One per connection.
class RequestScreen
{
public:
    // Longer targets get 414: far beyond any URL of the kit or a browser's.
    static constexpr std::size_t kMaxTargetLength = std::size_t{8} * 1024;
    // Larger header sections (the request line not counted) get 431; a
    // browser sends 1-2 KiB.
    static constexpr std::size_t kMaxFieldSection = std::size_t{16} * 1024;
    // The request line: the target and room for a method and the version.
    static constexpr std::size_t kMaxRequestLine = kMaxTargetLength + 64;
    // The most a connection buffers for one head: both parts at their limits
    // with their line ends. The empty lines a client may send before its
    // request line count toward it too (RFC 9112 lets a server skip some,
    // not any number): a longer head is refused.
    static constexpr std::size_t kMaxHead = kMaxRequestLine + 2 + kMaxFieldSection + 2;

    // The next request in `received`: the connection's bytes since the last
    // request it took (or since it opened), the same bytes as at the last
    // call and those that came since. Only those are looked at. After Ready
    // or Refused it starts afresh: the caller drops the bytes consumed.
    NextRequest next(std::string_view received);

private:
    enum class Phase : std::uint8_t {
        EmptyLine,      // before the request line; CRLF or LF skipped
        EmptyLineCr,    // a CR of an empty line, its LF to come
        Method,         // first byte of the request line taken
        Target,         // after the method's space
        Version,        // after the target's space
        RequestLineCr,  // the request line's CR, its LF to come
        FieldLineStart, // a field line or the final empty line begins
        FieldName,      // inside a field name
        FieldValue,     // after the colon
        FieldValueCr,   // the field line's CR, its LF to come
        FinalCr,        // the final empty line's CR, its LF to come
        // A rule was broken: refused once the head is whole (or too long),
        // so that the answer follows the whole request, as any other.
        Refused,     // looking for the end of the head
        RefusedLf,   // just after a line feed
        RefusedLfCr, // just after a line feed and a CR
    };

    // Each returns the status to refuse with, or Ok.
    Status take_request_line(std::string_view received);
    Status take_field_line(std::string_view received);
    Status take_end_of_head();
    Status status_past_the_limit() const;

    Phase phase_ = Phase::EmptyLine;
    std::size_t at_ = 0;           // bytes of `received` looked at
    std::size_t line_start_ = 0;   // where the current line begins
    std::size_t target_start_ = 0; // request line: after the method's space
    std::size_t version_start_ = 0;
    std::size_t fields_start_ = 0; // the first field line
    std::size_t colon_ = 0;        // field line: its colon
    Status refusal_ = Status::Ok;  // the first rule broken
    int hosts_ = 0;
    bool content_length_ = false;
    bool close_asked_ = false;
    bool keep_alive_asked_ = false;
    ScreenedRequest request_;
};

} // namespace zorvik::httpd
