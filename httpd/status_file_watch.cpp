#include "status_file_watch.h"

#include "unique_fd.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zorvik::httpd {

namespace {

// A state file larger than this is no file of the kit (the console writes
// two bytes): it is not read through every period.
constexpr std::size_t kMaxOneLineFileSize = std::size_t{1024} * 1024;

// Reads are this large; a state file is read in one.
constexpr std::size_t kReadChunk = 4096;

// What the value is cut free of: QChar::isSpace's set (tab to carriage
// return, the space, NEL, the Unicode space, line and paragraph separators)
// and the byte-order mark U+FEFF, which Qt's text reading drops as well.
constexpr bool trimmed_away(char32_t c)
{
    return c == 0xfeff || (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that begins at `at` and its length in bytes, if the bytes
// there are well-formed UTF-8: no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut short.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return std::pair<char32_t, std::size_t>{lead, 1};
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code = lead & 0x1f;
        least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code = lead & 0x0f;
        least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (byte(i) & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return std::nullopt;
    }
    return std::pair<char32_t, std::size_t>{code, length};
}

Result<std::string, OneLineFailure> read_whole(const std::string& path)
{
    // Non-blocking, and a regular file only: a FIFO nobody writes would hang.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        return failure(OneLineFailure::Unreadable);
    }
    struct stat info
    {
    };
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return failure(OneLineFailure::Unreadable);
    }
    std::string bytes;
    std::array<char, kReadChunk> chunk{};
    while (true) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failure(OneLineFailure::Unreadable);
        }
        if (got == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxOneLineFileSize) {
            return failure(OneLineFailure::TooLarge);
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

} // namespace

Result<std::string, OneLineFailure> read_one_line_value(const std::string& path)
{
    Result<std::string, OneLineFailure> read = read_whole(path);
    if (!read) {
        return read;
    }
    const std::string_view text = read.value();
    // Where each code point of the first line begins, and whether it is space.
    std::size_t line_end = text.size();
    std::size_t value_begin = std::string_view::npos;
    std::size_t value_end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_at(text, at);
        if (!decoded) {
            return failure(OneLineFailure::NotUtf8);
        }
        const auto [code, length] = *decoded;
        if (at < line_end) {
            if (code == '\n' || code == '\r') {
                line_end = at;
            } else if (code == 0) {
                return failure(OneLineFailure::NulInFirstLine);
            } else if (!trimmed_away(code)) {
                value_begin = value_begin == std::string_view::npos ? at : value_begin;
                value_end = at + length;
            }
        }
        at += length;
    }
    if (value_begin == std::string_view::npos) {
        return std::string();
    }
    return std::string(text.substr(value_begin, value_end - value_begin));
}

StatusFileWatch::StatusFileWatch(std::string path) : path_(std::move(path)) {}

bool StatusFileWatch::stop_requested() const
{
    const Result<std::string, OneLineFailure> value = read_one_line_value(path_);
    return value && value.value() == "0";
}

} // namespace zorvik::httpd
