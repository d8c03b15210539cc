#include "turn_away.h"

#include <array>
#include <sys/socket.h>

namespace zorvik::httpd {

namespace {

void discard_input(int fd)
{
    std::array<char, 4096> buffer{};
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
}

} // namespace

void turn_away(UniqueFd client, std::string_view answer)
{
    discard_input(client.get());
    ::send(client.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(client.get(), SHUT_WR);
    discard_input(client.get());
}

} // namespace zorvik::httpd
