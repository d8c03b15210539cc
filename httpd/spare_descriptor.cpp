#include "spare_descriptor.h"

#include "turn_away.h"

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
    const bool taken = client.valid();
    if (taken) {
        httpd::turn_away(std::move(client), answer);
    }
    spare_ = open_spare();
    if (!taken) {
        return failure(accept_error);
    }
    return success(ntohl(peer.sin_addr.s_addr));
}

} // namespace zorvik::httpd
