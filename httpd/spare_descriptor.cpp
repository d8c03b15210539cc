#include "spare_descriptor.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zorvik::httpd {

namespace {

UniqueFd open_spare()
{
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Reads what the client has sent so far: a socket closed with unread bytes
// resets the connection, and the client could lose the answer with it.
void discard_input(int fd)
{
    std::array<char, 4096> buffer{};
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
}

} // namespace

SpareDescriptor::SpareDescriptor() : spare_(open_spare()) {}

Result<std::uint32_t, int> SpareDescriptor::turn_away(int listen_fd, std::string_view answer)
{
    const std::lock_guard<std::shared_mutex> lent(mutex_);
    if (!spare_.valid()) {
        spare_ = open_spare(); // lost the last time: another try
        return failure(EMFILE);
    }
    spare_.reset();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd client(
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    const int accept_error = errno;
    if (client.valid()) {
        discard_input(client.get());
        ::send(client.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(client.get(), SHUT_WR);
        discard_input(client.get());
    }
    const bool taken = client.valid();
    client.reset();
    spare_ = open_spare();
    if (!taken) {
        return failure(accept_error);
    }
    return success(ntohl(peer.sin_addr.s_addr));
}

} // namespace zorvik::httpd
