#include "request_path.h"

#include <algorithm>

namespace zorvik::httpd {

const char* const kDirectoryIndexName = "index.html";

namespace {

// Far deeper than anything in the teacher data directory; bounds the work a
// single request can cause.
constexpr std::size_t kMaxRequestPathLength = 1024;

// NAME_MAX of Linux file systems: a longer segment can name no file.
constexpr std::size_t kMaxSegmentLength = 255;

bool is_control_character(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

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
                        [](char c) { return c == '\0' || c == '\\' || is_control_character(c); });
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string percent_decode(std::string_view raw_path)
{
    std::string decoded;
    decoded.reserve(raw_path.size());
    for (std::size_t i = 0; i < raw_path.size(); ++i) {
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
        if (c == '\0' || is_control_character(c)) {
            return false;
        }
        if (c == '%' && i + 2 < raw_target.size() && raw_target[i + 1] == '0' &&
            raw_target[i + 2] == '0') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> resolve_request_path(std::string_view decoded_path)
{
    if (decoded_path.empty() || decoded_path.front() != '/' ||
        decoded_path.size() > kMaxRequestPathLength) {
        return std::nullopt;
    }
    std::string relative;
    std::string_view rest = decoded_path.substr(1);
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
