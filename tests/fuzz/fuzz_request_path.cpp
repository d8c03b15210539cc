// libFuzzer target: the server's request-path resolution, on its own and in
// the order the server applies it (screen the raw target, cut the query,
// percent-decode, resolve). Any accepted path must name a
// file beneath the document root, exactly the one the client asked for;
// an accepted target is visible ASCII with whole escapes, and a path sent
// back encoded decodes to itself.

#include "request_path.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace zorvik::httpd;

namespace {

// The resolver's own bounds: a longer path or segment must be refused.
constexpr std::size_t kMaxAcceptedPathLength = 1024;
constexpr std::size_t kMaxAcceptedSegmentLength = 255;

// Unprintable bytes, quotes and backslashes shown as \xNN, so that the
// line says exactly which bytes went in and came out.
void print_escaped(std::string_view bytes)
{
    for (const unsigned char c : bytes) {
        const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
        std::fprintf(stderr, plain ? "%c" : "\\x%02x", c);
    }
}

void fail(const char* what, std::string_view input, std::string_view result)
{
    std::fprintf(stderr, "fuzz_request_path: %s: input \"", what);
    print_escaped(input);
    std::fprintf(stderr, "\" resolved to \"");
    print_escaped(result);
    std::fprintf(stderr, "\"\n");
    std::abort();
}

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// An input any reasonable rules accept: "/" then letters, digits, "-", "_"
// and inner dots, no empty segment but perhaps a trailing "/".
bool is_plainly_acceptable(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.size() > kMaxAcceptedPathLength) {
        return false;
    }
    std::size_t segment_start = 1;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            const char c = path[i];
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                               (c == '.' && i != segment_start);
            if (!plain) {
                return false;
            }
            continue;
        }
        const std::size_t length = i - segment_start;
        const bool trailing_slash = i == path.size() && length == 0;
        if ((length == 0 && !trailing_slash) || length > kMaxAcceptedSegmentLength) {
            return false;
        }
        segment_start = i + 1;
    }
    return true;
}

void check_resolution(std::string_view input)
{
    const std::optional<std::string> resolved = resolve_request_path(input);
    if (!resolved) {
        if (is_plainly_acceptable(input)) {
            fail("an ordinary path was refused", input, "");
        }
        return;
    }
    const std::string& result = *resolved;
    if (input.size() > kMaxAcceptedPathLength) {
        fail("an over-long path was accepted", input, result);
    }
    if (result.empty() || result.front() == '/') {
        fail("the result is not a relative path", input, result);
    }
    for (unsigned char c : result) {
        if (c == '\0' || c == '\\' || is_control(c)) {
            fail("the result holds a NUL, a backslash or a control character", input, result);
        }
    }
    // Every segment goes one directory down: none empty, none "." or "..",
    // none hidden, none longer than a file name can be.
    std::size_t start = 0;
    while (start <= result.size()) {
        const std::size_t slash = result.find('/', start);
        const std::size_t end = slash == std::string::npos ? result.size() : slash;
        const std::string_view segment(result.data() + start, end - start);
        if (segment.empty() || segment.front() == '.' ||
            segment.size() > kMaxAcceptedSegmentLength) {
            fail("the result has an empty, dot or over-long segment", input, result);
        }
        start = end + 1;
    }
    // Nothing is rewritten: the result names what was asked, the index file
    // for a directory.
    std::string expected(input.substr(1));
    if (input.back() == '/') {
        expected += kDirectoryIndexName;
    }
    if (result != expected) {
        fail("the result is not the path that was asked for", input, result);
    }
}

bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 9112 and RFC 3986: printable ASCII, each "%" the start of two hex digits.
bool is_ascii_with_whole_escapes(std::string_view target)
{
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto c = static_cast<unsigned char>(target[i]);
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
        if (c == '%' &&
            (i + 2 >= target.size() || !is_hex(target[i + 1]) || !is_hex(target[i + 2]))) {
            return false;
        }
    }
    return true;
}

bool is_upper_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// What a Location may hold as is: RFC 3986 pchar and "/", and "%" with two
// upper-case hex digits.
void check_encoding(std::string_view decoded)
{
    constexpr std::string_view kPlainMarks = "-._~!$&'()*+,;=:@/";
    const std::string encoded = percent_encode_path(decoded);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || kPlainMarks.find(c) != std::string_view::npos;
        if (plain) {
            continue;
        }
        if (c != '%' || i + 2 >= encoded.size() || !is_upper_hex(encoded[i + 1]) ||
            !is_upper_hex(encoded[i + 2])) {
            fail("an encoded path holds a byte that is not a pchar or an escape", decoded, encoded);
        }
        i += 2;
    }
    if (percent_decode(encoded) != decoded) {
        fail("an encoded path does not decode to itself", decoded, encoded);
    }
}

// The path as the server's handler sees it: ended at "?", percent-decoded.
void check_served_target(std::string_view raw_target)
{
    if (!is_acceptable_request_target(raw_target)) {
        return;
    }
    if (!is_ascii_with_whole_escapes(raw_target)) {
        fail("an accepted target holds a byte beyond ASCII or a broken escape", raw_target, "");
    }
    const std::string decoded = percent_decode(raw_target.substr(0, raw_target.find('?')));
    // The screen exists so that no decoded NUL can reach a C string.
    if (decoded.find('\0') != std::string::npos) {
        fail("an accepted target decodes to a path with a NUL", raw_target, decoded);
    }
    check_resolution(decoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_resolution(input);
    check_served_target(input);
    check_encoding(input);
    return 0;
}
