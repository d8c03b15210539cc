#pragma once

#include "unique_fd.h"

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zorvik::httpd {

// Lines for the system log, written to its socket (/dev/log) in the form
// syslog(3) writes them: "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT". Unlike
// syslog(3), whose socket blocks, a write never waits: a line that finds the
// socket full, or no socket at all, is dropped, and serving goes on. Shared
// by every thread.
class SyslogSocket
{
public:
    SyslogSocket(std::string path, std::string tag);
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    // Sends one line with `priority` (facility | severity, as for syslog(3));
    // false when it was dropped.
    bool send(int priority, std::string_view text);

    // The datagram of one line, stamped with `local` time.
    static std::string datagram(int priority, std::string_view tag, pid_t pid, const tm& local,
                                std::string_view text);

private:
    bool connect_socket();

    const std::string path_;
    const std::string tag_;
    std::mutex mutex_;
    UniqueFd socket_;
};

} // namespace zorvik::httpd
