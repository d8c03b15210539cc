#pragma once

#include "unique_fd.h"

#include <cstdint>
#include <vector>

namespace zorvik::httpd {

// The listening sockets of one server: one per event loop, all bound to
// 0.0.0.0:port in one SO_REUSEPORT group, so the kernel spreads new
// connections over the loops. `claim` is what keeps any other process out
// of the group: it is held for as long as the sockets are.
struct ListenSockets
{
    UniqueFd claim;
    std::vector<UniqueFd> sockets;
};

// Opens `count` listening sockets on the port, or none at all, with `error`
// set to errno: the group is never left half formed. A port that anyone
// holds already (another process, another zorvik-httpd, a socket of this
// user with SO_REUSEPORT) gives EADDRINUSE.
ListenSockets open_listen_sockets(std::uint16_t port, unsigned int count, int& error);

} // namespace zorvik::httpd
