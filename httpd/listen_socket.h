#pragma once

#include "result.h"
#include "unique_fd.h"

#include <cstdint>
#include <vector>

namespace zorvik::httpd {

// The listening sockets of one server: one per event loop, all bound to
// 0.0.0.0:port in one SO_REUSEPORT group, so the kernel spreads new
// connections over the loops.
struct ListenSockets
{
    std::vector<UniqueFd> sockets;
};

// Opens `count` listening sockets on the port, or none at all and the
// errno why: the group is never left half formed, and never shared with
// another process. A port that anyone holds already (another program, a
// second zorvik-httpd, a socket of this user with SO_REUSEPORT) gives
// EADDRINUSE; only holding the port itself keeps the server out.
Result<ListenSockets, int> open_listen_sockets(std::uint16_t port, unsigned int count);

// A connection taken from a listening socket's queue, and its client's IPv4
// address (host order).
struct AcceptedClient
{
    UniqueFd socket;
    std::uint32_t address = 0;
};

// Takes the next connection waiting on `listen_fd`, non-blocking and
// close-on-exec; or the errno why none was taken.
Result<AcceptedClient, int> accept_client(int listen_fd);

} // namespace zorvik::httpd
