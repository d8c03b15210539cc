#include "syslog_socket.h"

#include "calendar_names.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zorvik::httpd {

SyslogSocket::SyslogSocket(std::string path, std::string tag)
    : path_(std::move(path)), tag_(std::move(tag))
{
}

std::string SyslogSocket::datagram(int priority, std::string_view tag, pid_t pid, const tm& local,
                                   std::string_view text)
{
    // The C locale's month names whatever the process's locale, as syslog(3).
    std::array<char, 64> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "<%d>%s %2d %02d:%02d:%02d ", priority,
                  kMonthNames.at(static_cast<std::size_t>(local.tm_mon) % kMonthNames.size()),
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp.data());
    line.append(tag);
    line.append("[").append(std::to_string(pid)).append("]: ");
    line.append(text);
    return line;
}

bool SyslogSocket::connect_socket()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    socket_ = std::move(fd);
    return true;
}

bool SyslogSocket::send(int priority, std::string_view text)
{
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const std::string line = datagram(priority, tag_, ::getpid(), local, text);

    const std::lock_guard<std::mutex> lock(mutex_);
    // Connected once and kept; tried again for each line while it fails, as
    // syslog(3) does, so that a log service started later gets the lines.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!socket_.valid() && !connect_socket()) {
            return false;
        }
        if (::send(socket_.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            return false; // full: nobody reads it now
        }
        // The log service went away (restarted): a new connection may reach it.
        socket_.reset();
    }
    return false;
}

} // namespace zorvik::httpd
