#pragma once

#include "result.h"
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
    std::string path;        // the target's path as sent, not decoded: "/img/a%20b.png"
    std::string query;       // "?..." as sent, or empty
};

// A request refused: answered with `status` and the connection closed.
struct Refusal
{
    Status status = Status::BadRequest;
    bool head = false; // it was a HEAD: the refusal carries no body either
};

// What the screen makes of one request's header block.
using ScreenResult = Result<ScreenedRequest, Refusal>;

// Where the next request's header block lies in the bytes received so far.
struct Framing
{
    enum class State {
        NeedMore, // no end yet: read more (`scanned` bytes hold none)
        Complete, // the block is received[skipped, skipped + length)
        TooLarge  // no end within the limits: refuse with `refusal` and close
    };
    State state = State::NeedMore;
    std::size_t skipped = 0;             // empty lines before the request line, ignored
    std::size_t length = 0;              // the block, its final empty line included
    std::size_t scanned = 0;             // NeedMore: where to resume looking for the end
    Status refusal = Status::BadRequest; // TooLarge: the status to refuse with
};

// What a connection does next with the bytes it has received.
struct NextRequest
{
    enum class State {
        NeedMore, // read more; `scanned` as for Framing
        Refused,  // answer `refusal` (without a body to a HEAD) and close
        Ready     // answer `request`, after dropping `consumed` bytes
    };
    State state = State::NeedMore;
    std::size_t scanned = 0;
    std::size_t consumed = 0;
    Status refusal = Status::BadRequest; // Refused: the status to answer with
    ScreenedRequest request;             // Refused: only `head`, when it was a HEAD
};

// The server's request rules, stricter than most servers because school
// proxies and filters may sit in between: one message must never be read in
// two ways. Works on raw bytes only, so tests and fuzzers call it directly.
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
    // The most a connection buffers before it must have a whole header block.
    static constexpr std::size_t kMaxHeaderBlock = kMaxRequestLine + kMaxFieldSection + 2;

    // Finds the end of the header block (an empty line) in `received`,
    // looking from `resume_at` (a `scanned` of an earlier call on the same
    // bytes) so that a trickling client costs no rescans.
    static Framing frame(std::string_view received, std::size_t resume_at = 0);

    // Applies every rule to one whole header block, as framed by frame().
    static ScreenResult screen(std::string_view block);

    // frame() and then screen(): the step each connection takes, one
    // request at a time, so that every request gets exactly one answer.
    static NextRequest next(std::string_view received, std::size_t resume_at);
};

} // namespace zorvik::httpd
