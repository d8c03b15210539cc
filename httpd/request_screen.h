#pragma once

#include "status.h"

#include <cstddef>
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
    // Both as sent, not decoded, and screened by is_acceptable_request_target:
    // nothing after this checks them again.
    std::string path;  // "/img/a%20b.png"
    std::string query; // "?..." or empty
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
// two ways. A head is looked for line by line as its bytes arrive; once whole
// it is framed by Beast's parser, and what Beast lets pass but a box on the
// way may read otherwise (folded lines, Host, Content-Length, any
// Transfer-Encoding) is checked here. Raw bytes only, so tests and fuzzers
// call it directly. One per connection.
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
    // call and those that came since. After Ready or Refused it starts
    // afresh: the caller drops the bytes consumed.
    NextRequest next(std::string_view received);

private:
    // Each returns the status to refuse with, or Ok.
    Status take_head(std::string_view head);
    Status take_field(std::string_view name, std::string_view value);
    Status status_past_the_limit(std::string_view head) const;
    // Whether the bytes looked through run past one of the limits above.
    bool past_a_limit(std::string_view received) const;

    std::size_t at_ = 0;           // bytes of `received` looked for line ends
    std::size_t start_ = 0;        // the request line, once a byte of it came
    std::size_t fields_start_ = 0; // the first field line; 0 before it
    std::size_t line_start_ = 0;   // the line being looked through
    bool started_ = false;         // past the empty lines before the request
    int hosts_ = 0;
    bool content_length_ = false;
    bool close_asked_ = false;
    bool keep_alive_asked_ = false;
    ScreenedRequest request_;
};

} // namespace zorvik::httpd
