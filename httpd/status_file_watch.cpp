#include "status_file_watch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zorvik::httpd {

namespace {

// The white space the console trims that the kit's files can hold: ASCII's,
// tab to carriage return and the space.
constexpr bool is_white_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether a state file says stopped, by the console's rule on all the kit
// writes and on white space around it: the first line (ended by LF, CR or
// the end) is "0" between white space. Takes the file piece by piece, so
// that only its first line is ever read.
class StoppedValueScan
{
public:
    // The next bytes; false once the answer is known and no more are needed.
    bool take(std::string_view bytes)
    {
        for (const char c : bytes) {
            if (c == '\n' || c == '\r') {
                state_ = state_ == State::Zero ? State::Stopped : State::Other;
                return false;
            }
            if (is_white_space(c)) {
                continue;
            }
            if (state_ != State::Blank || c != '0') {
                state_ = State::Other;
                return false;
            }
            state_ = State::Zero;
        }
        return true;
    }

    // The answer, the bytes taken so far being all there is or a whole line.
    bool stopped() const { return state_ == State::Zero || state_ == State::Stopped; }

private:
    enum class State {
        Blank,   // white space alone so far
        Zero,    // "0" and white space
        Stopped, // the first line ended, holding "0" between white space
        Other    // anything else
    };
    State state_ = State::Blank;
};

} // namespace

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
    StoppedValueScan scan;
    bool read_whole_line = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // The first line only: the console writes two bytes.
        std::array<char, 64> chunk{};
        for (;;) {
            const ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                break;
            }
            if (got == 0 || !scan.take(std::string_view(chunk.data(), std::size_t(got)))) {
                read_whole_line = true;
                break;
            }
        }
    }
    ::close(fd);
    return read_whole_line && scan.stopped();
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
