#pragma once

#include "unique_fd.h"

#include <cstdint>

namespace zorvik::httpd {

// A non-blocking TCP socket bound to 0.0.0.0:port with SO_REUSEADDR (so a
// restart right after a stop binds even with connections in TIME_WAIT) and
// listening with a backlog for a whole classroom. Invalid and `error` set to
// errno when the port cannot be had.
UniqueFd open_listen_socket(std::uint16_t port, int& error);

} // namespace zorvik::httpd
