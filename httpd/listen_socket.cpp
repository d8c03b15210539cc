#include "listen_socket.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zorvik::httpd {

namespace {

// A classroom switching on connects all at once, several sockets per browser;
// a short queue costs whole seconds of SYN retransmits. The kernel caps it at
// net.core.somaxconn (4096 on current kernels).
constexpr int kListenBacklog = 4096;

enum class Sharing { Exclusive, JoinGroup, StartGroup };

bool set_flag(int fd, int option)
{
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on) == 0;
}

// Exclusive: bound without SO_REUSEPORT, so bind fails if anyone holds the
// port; StartGroup then lets later sockets of this process join it.
UniqueFd open_one(std::uint16_t port, Sharing sharing, int& error)
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid() || !set_flag(socket_fd.get(), SO_REUSEADDR) ||
        (sharing == Sharing::JoinGroup && !set_flag(socket_fd.get(), SO_REUSEPORT))) {
        error = errno;
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (sharing == Sharing::StartGroup && !set_flag(socket_fd.get(), SO_REUSEPORT)) ||
        ::listen(socket_fd.get(), kListenBacklog) != 0) {
        error = errno;
        return {};
    }
    return socket_fd;
}

} // namespace

std::vector<UniqueFd> open_listen_sockets(std::uint16_t port, unsigned int count, int& error)
{
    std::vector<UniqueFd> sockets;
    sockets.push_back(open_one(port, count > 1 ? Sharing::StartGroup : Sharing::Exclusive, error));
    while (sockets.back().valid() && sockets.size() < count) {
        sockets.push_back(open_one(port, Sharing::JoinGroup, error));
    }
    if (!sockets.back().valid()) {
        return {};
    }
    return sockets;
}

} // namespace zorvik::httpd
