#pragma once

#include "result.h"
#include "unique_fd.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace zorvik::httpd {

// One descriptor held back for the moment the process has no other: while
// every descriptor is taken, accept fails and a client would wait in the
// listening queue for ever. With the spare closed for an instant, one
// waiting client is taken, told to come back and closed; then the spare is
// opened again. One for the whole server, lent to one loop at a time; the
// loops' accepts wait meanwhile, so that none takes the descriptor it frees.
class SpareDescriptor
{
public:
    SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // Held by a loop while it accepts.
    std::shared_lock<std::shared_mutex> accepting() { return std::shared_lock(mutex_); }

    // Takes one client from the queue of `listen_fd`, sends it `answer`,
    // closes it and gives its IPv4 address (host order); or the errno why
    // not: none was waiting (EAGAIN), or the spare was lost (EMFILE).
    Result<std::uint32_t, int> turn_away(int listen_fd, std::string_view answer);

private:
    std::shared_mutex mutex_;
    UniqueFd spare_;
};

} // namespace zorvik::httpd
