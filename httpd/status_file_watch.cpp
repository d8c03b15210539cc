#include "status_file_watch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zorvik::httpd {

namespace {

constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr char32_t kHighestCodePoint = 0x10FFFF;

// White space as Qt's QChar::isSpace has it (Zs, Zl, Zp, TAB to CR and
// NEL), and the byte-order mark, which the console trims as well.
bool is_trimmed(char32_t c)
{
    constexpr std::array<char32_t, 10> kSingles{0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                                0x2029, 0x202F, 0x205F, 0x3000, kByteOrderMark};
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A) ||
           std::find(kSingles.begin(), kSingles.end(), c) != kSingles.end();
}

// The code points of strict UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF, nothing cut off), or nothing.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text)
{
    std::vector<char32_t> decoded;
    decoded.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t lowest = 0;
        if (lead < 0x80) {
            decoded.push_back(lead);
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, lowest = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            value = (value << 6) | (next & 0x3F);
        }
        if (value < lowest || value > kHighestCodePoint || (value >= 0xD800 && value <= 0xDFFF)) {
            return std::nullopt;
        }
        decoded.push_back(value);
        i += length;
    }
    return decoded;
}

} // namespace

bool is_stopped_value(std::string_view content)
{
    const std::optional<std::vector<char32_t>> text = decode_utf8(content);
    if (!text) {
        return false;
    }
    std::size_t end = 0;
    while (end < text->size() && (*text)[end] != '\n' && (*text)[end] != '\r') {
        ++end;
    }
    std::size_t begin = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if ((*text)[i] == 0) {
            return false;
        }
    }
    while (begin < end && is_trimmed((*text)[begin])) {
        ++begin;
    }
    while (end > begin && is_trimmed((*text)[end - 1])) {
        --end;
    }
    return end == begin + 1 && (*text)[begin] == '0';
}

StatusFileWatch::StatusFileWatch(std::string path)
    : path_(std::move(path)), start_(stamp()), stopped_at_start_(holds_stopped_value()),
      last_(start_), last_settled_(settled(start_))
{
}

StatusFileWatch::Stamp StatusFileWatch::stamp() const
{
    struct stat info
    {
    };
    if (::stat(path_.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity::of(info);
}

bool StatusFileWatch::settled(const Stamp& stamp)
{
    if (!stamp) {
        return true;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto age = std::chrono::seconds(now.tv_sec - stamp->changed.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - stamp->changed.tv_nsec);
    return age >= kSameTickMargin;
}

bool StatusFileWatch::holds_stopped_value() const
{
    // Non-blocking and a regular file only: a FIFO nobody writes would hang.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info
    {
    };
    std::string content;
    bool complete = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0 || content.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
                complete = got == 0;
                break;
            }
            content.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return complete && is_stopped_value(content);
}

bool StatusFileWatch::stop_requested()
{
    const Stamp now = stamp();
    if (now == last_ && last_settled_) {
        return false;
    }
    last_ = now;
    last_settled_ = settled(now);
    const bool stopped = holds_stopped_value();
    // Said "0" at the start too: only a new write of it counts.
    return stopped && (!stopped_at_start_ || now != start_);
}

} // namespace zorvik::httpd
