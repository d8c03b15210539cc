#pragma once

#include "unique_fd.h"

#include <cstdint>
#include <vector>

namespace zorvik::httpd {

// `count` non-blocking TCP sockets bound to 0.0.0.0:port, each listening with
// a backlog for a whole classroom, with SO_REUSEADDR (so a restart right after
// a stop binds even with connections in TIME_WAIT). With more than one they
// share the port through SO_REUSEPORT and the kernel spreads new connections
// over them, but the first is bound before it joins the group, so the port is
// still had only when nothing else holds it. Empty and `error` set to errno
// when the port cannot be had.
std::vector<UniqueFd> open_listen_sockets(std::uint16_t port, unsigned int count, int& error);

} // namespace zorvik::httpd
