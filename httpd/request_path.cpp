/*
 * Turns the path of a request into a file path relative to the document root, or refuses it. The
 * raw target is screened first, then percent-decoded, and only the decoded form is split into
 * segments, so an escaped dot or slash meets the same rules as a plain one. Encoding goes the
 * other way, from a decoded path to visible ASCII for a redirect. The functions share no mutable
 * state.
 */
#include "request_path.h"

#include "byte_classes.h"

#include <algorithm>

namespace zorvik::httpd {

const char* const kDirectoryIndexName = "index.html";

namespace {

// Far deeper than anything in the teacher data directory; bounds the work a
// single request can cause.
constexpr std::size_t kMaxRequestPathLength = 1024;

// NAME_MAX of Linux file systems: a longer segment can name no file.
constexpr std::size_t kMaxSegmentLength = 255;

bool is_acceptable_segment(std::string_view segment)
{
    if (segment.empty() || segment.size() > kMaxSegmentLength) {
        return false;
    }
    // "." and ".." climb; other dot names are editors' and tools' leftovers.
    if (segment.front() == '.') {
        return false;
    }
    return std::none_of(segment.begin(), segment.end(),
                        [](char c) { return c == '\\' || is_control(c); }); // NUL is a control
}

} // namespace

std::string percent_decode(std::string_view raw_path)
{
    std::string decoded;
    decoded.reserve(raw_path.size());
    for (std::size_t i = 0; i < raw_path.size(); ++i) {
        // An escape needs two more characters; a malformed one is copied as it stands. "%41" gives
        // 4 * 16 + 1 = 65, the letter A.
        if (raw_path[i] == '%' && i + 2 < raw_path.size()) {
            const int high = hex_value(raw_path[i + 1]);
            const int low = hex_value(raw_path[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(raw_path[i]);
    }
    return decoded;
}

bool is_acceptable_request_target(std::string_view raw_target)
{
    if (raw_target.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < raw_target.size(); ++i) {
        const char c = raw_target[i];
        if (!is_visible_ascii(c)) {
            return false;
        }
        if (c == '%') {
            // substr clips at the end, so a trailing "%4" yields one character and fails the size
            // test below.
            const std::string_view escape = raw_target.substr(i + 1, 2);
            if (escape.size() != 2 || !is_hex_digit(escape[0]) || !is_hex_digit(escape[1]) ||
                escape == "00") {
                return false;
            }
            i += 2;
        }
    }
    return true;
}

std::string percent_encode_path(std::string_view decoded_path)
{
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(decoded_path.size());
    for (const char c : decoded_path) {
        if (is_plain_path_char(c) || c == '/') {
            encoded.push_back(c);
            continue;
        }
        // Where char is signed, a byte above 0x7F would otherwise shift to a negative index. 0xD0
        // becomes "%D0".
        const auto byte = static_cast<unsigned char>(c);
        encoded.push_back('%');
        encoded.push_back(kDigits[byte >> 4]);
        encoded.push_back(kDigits[byte & 0x0f]);
    }
    return encoded;
}

std::optional<std::string> resolve_request_path(std::string_view decoded_path)
{
    if (decoded_path.empty() || decoded_path.front() != '/' ||
        decoded_path.size() > kMaxRequestPathLength) {
        return std::nullopt;
    }
    std::string relative;
    std::string_view rest = decoded_path.substr(1);
    // "/img/a.png" appends "img/", then returns at the segment with no slash after it; "/img/"
    // runs out of segments and gets the index name; "/img//a.png" has an empty segment and is
    // refused.
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!is_acceptable_segment(segment)) {
            return std::nullopt;
        }
        relative.append(segment);
        if (slash == std::string_view::npos) {
            return relative;
        }
        relative.push_back('/');
        rest = rest.substr(slash + 1);
    }
    // The path ended with "/" (or was just "/"): the directory's index file.
    relative.append(kDirectoryIndexName);
    return relative;
}

} // namespace zorvik::httpd
