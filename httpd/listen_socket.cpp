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

} // namespace

UniqueFd open_listen_socket(std::uint16_t port, int& error)
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) {
        error = errno;
        return {};
    }
    const int on = 1;
    if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        error = errno;
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        return {};
    }
    if (::listen(socket_fd.get(), kListenBacklog) != 0) {
        error = errno;
        return {};
    }
    return socket_fd;
}

} // namespace zorvik::httpd
