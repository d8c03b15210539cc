#pragma once

#include "unique_fd.h"

#include <string_view>

namespace zorvik::httpd {

// Sends `answer` (a refusal) to a client the server does not keep and
// closes the connection at once, without a turn of the loop. What the
// client sent is read first and again after the answer: a socket closed
// with unread bytes resets the connection, and the client could lose the
// answer with it.
void turn_away(UniqueFd client, std::string_view answer);

} // namespace zorvik::httpd
