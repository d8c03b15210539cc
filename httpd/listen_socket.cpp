#include "listen_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace zorvik::httpd {

namespace {

// A classroom switching on connects all at once, several sockets per browser;
// a short queue costs whole seconds of SYN retransmits. The kernel caps it at
// net.core.somaxconn (4096 on current kernels).
constexpr int kListenBacklog = 4096;

sockaddr_in any_address(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return address;
}

// A TCP socket bound to the port. SO_REUSEADDR so that a restart right after
// a stop binds even with connections in TIME_WAIT; SO_REUSEPORT when it is
// to be one of the group. Options are set before bind, as they must be.
UniqueFd bind_socket(std::uint16_t port, bool reuse_port, int& error)
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) {
        error = errno;
        return {};
    }
    const int on = 1;
    if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (reuse_port &&
         ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)) {
        error = errno;
        return {};
    }
    const sockaddr_in address = any_address(port);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        return {};
    }
    return socket_fd;
}

// Another zorvik-httpd on the same port would join the group silently, since
// it is the same user's: so each server first binds an abstract Unix socket
// named after the port. That bind is atomic, the name goes with the process,
// and it lives in the network namespace, as the port does.
UniqueFd claim_port(std::uint16_t port, int& error)
{
    UniqueFd claim(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!claim.valid()) {
        error = errno;
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "zorvik-httpd/tcp-port/" + std::to_string(port);
    // Abstract: a leading NUL, then the name, not NUL-terminated.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(claim.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        error = errno;
        return {};
    }
    return claim;
}

} // namespace

ListenSockets open_listen_sockets(std::uint16_t port, unsigned int count, int& error)
{
    ListenSockets group;
    group.claim = claim_port(port, error);
    if (!group.claim.valid()) {
        return {};
    }
    // A socket without SO_REUSEPORT binds only where nobody else has the port
    // bound, with SO_REUSEPORT or not: so nobody holds it when the group forms.
    if (!bind_socket(port, false, error).valid()) {
        return {};
    }
    for (unsigned int i = 0; i < count; ++i) {
        UniqueFd socket_fd = bind_socket(port, true, error);
        if (!socket_fd.valid()) {
            return {};
        }
        group.sockets.push_back(std::move(socket_fd));
    }
    // Listening only once every socket is bound, so that no connection is
    // queued on a group that then fails to form.
    const bool listening = std::all_of(group.sockets.begin(), group.sockets.end(),
                                       [&error](const UniqueFd& socket_fd) {
                                           if (::listen(socket_fd.get(), kListenBacklog) != 0) {
                                               error = errno;
                                               return false;
                                           }
                                           return true;
                                       });
    return listening ? std::move(group) : ListenSockets{};
}

} // namespace zorvik::httpd
