#include "spare_descriptor.h"

#include "listen_socket.h"
#include "turn_away.h"

#include <cerrno>
#include <fcntl.h>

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
    Result<AcceptedClient, int> client = accept_client(listen_fd);
    if (client) {
        httpd::turn_away(std::move(client.value().socket), answer);
    }
    spare_ = open_spare();
    if (!client) {
        return failure(client.error());
    }
    return success(client.value().address);
}

} // namespace zorvik::httpd
