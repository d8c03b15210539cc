#pragma once

#include "file_snapshot.h"

#include <chrono>
#include <optional>
#include <string>

namespace zorvik::httpd {

// Watches the console's service state file, so that a server which the
// teacher's own account may not signal still ends when any account's
// console stores the stopped state. Each look is one stat; the file is read
// only when the stat changed, or when it changed so recently that a later
// write within the same tick of the file clock would leave the same stat.
class StatusFileWatch
{
public:
    // How often the main thread looks: a stopped service ends within this.
    static constexpr std::chrono::milliseconds kPeriod{200};
    // File times move in ticks of the kernel's coarse clock (1-10 ms); a
    // change younger than this may be followed by another with the same times.
    static constexpr std::chrono::milliseconds kSameTickMargin{100};

    // Takes the file as it is now as the start: only a rewrite after it
    // counts, so a server started while it still says stopped runs on.
    explicit StatusFileWatch(std::string path);

    // True once the file, rewritten since the start, holds the stopped
    // value. A missing, unreadable or odd file never stops the server.
    bool stop_requested();

private:
    // The file's version as a stat shows it; nothing while there is no file.
    using Stamp = std::optional<FileIdentity>;

    Stamp stamp() const;
    bool holds_stopped_value() const;
    static bool settled(const Stamp& stamp);

    std::string path_;
    Stamp start_;
    bool stopped_at_start_ = false;
    Stamp last_;
    bool last_settled_ = false;
};

} // namespace zorvik::httpd
