#include "listen_socket.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <thread>

namespace zorvik::httpd {

namespace {

// A classroom switching on connects all at once, several sockets per browser;
// a short queue costs whole seconds of SYN retransmits. The kernel caps it at
// net.core.somaxconn (4096 on current kernels).
constexpr int kListenBacklog = 4096;

// Two servers started at the same moment can refuse each other for an
// instant: both claims bound before either listens, then each listen sees
// the other's; or the winner's group socket binding beside the loser's claim
// before the loser has closed it. The loser closes within microseconds, so a
// refusal as in use is tried again after a pause of one to four of these
// (drawn anew, so that two retries part), for this long: far longer than
// the race, short enough not to hold up a real refusal.
constexpr std::chrono::microseconds kInUsePause{100};
constexpr std::chrono::milliseconds kInUsePatience{50};

// The kernel hands a connection to accept only once its first bytes have
// come, or once this many seconds have passed without them: a browser sends
// its request with its handshake's last packet, so the server reads it at
// once instead of waiting for it in the loop, and a connection that sends
// nothing reaches the server only after the wait.
constexpr int kDeferAcceptSeconds = 1;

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
// to join the group. Options are set before bind, as they must be.
// TCP_NODELAY here rather than on each accepted socket (Linux passes it on):
// answers go out in one write each, and Nagle would only delay them.
// TCP_DEFER_ACCEPT: see kDeferAcceptSeconds.
Result<UniqueFd, int> bind_socket(std::uint16_t port, bool reuse_port)
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) {
        return failure(errno);
    }
    const int on = 1;
    if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds,
                     sizeof kDeferAcceptSeconds) != 0 ||
        (reuse_port &&
         ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)) {
        return failure(errno);
    }
    const sockaddr_in address = any_address(port);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failure(errno);
    }
    return socket_fd;
}

Result<void, int> start_listening(const UniqueFd& socket_fd)
{
    if (::listen(socket_fd.get(), kListenBacklog) != 0) {
        return failure(errno);
    }
    return success();
}

// The claim on the port is the group's first socket, listening before it
// may share: a listening socket without SO_REUSEPORT is the port's alone,
// whoever asks (any program of any account, a second zorvik-httpd of this
// one), and of two such sockets only one gets to listen. Then it takes
// SO_REUSEPORT, and the kernel lets in only sockets of this user that ask
// for it: the rest of the group, never a second zorvik-httpd, whose own
// claim cannot listen beside this one. Nothing but the port is claimed, so
// nothing but holding the port keeps the server out, and the claim lives in
// the network namespace, as the port does.
Result<UniqueFd, int> claim_port(std::uint16_t port)
{
    Result<UniqueFd, int> claim = bind_socket(port, false);
    if (!claim) {
        return claim;
    }
    const int on = 1;
    if (const Result<void, int> listening = start_listening(claim.value()); !listening) {
        return failure(listening.error());
    }
    if (::setsockopt(claim.value().get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return failure(errno);
    }
    return claim;
}

// The claim, then the rest of the group; nothing of it is left on failure.
Result<ListenSockets, int> form_group(std::uint16_t port, unsigned int count)
{
    Result<UniqueFd, int> claim = claim_port(port);
    if (!claim) {
        return failure(claim.error());
    }
    // Connections the kernel hands to the claim meanwhile wait in its queue
    // for the first loop; if the group cannot form, closing it resets them.
    ListenSockets group;
    group.sockets.push_back(std::move(claim).value());
    while (group.sockets.size() < count) {
        Result<UniqueFd, int> socket_fd = bind_socket(port, true);
        if (!socket_fd) {
            return failure(socket_fd.error());
        }
        if (const Result<void, int> listening = start_listening(socket_fd.value()); !listening) {
            return failure(listening.error());
        }
        group.sockets.push_back(std::move(socket_fd).value());
    }
    return group;
}

} // namespace

Result<ListenSockets, int> open_listen_sockets(std::uint16_t port, unsigned int count)
{
    const auto give_up = std::chrono::steady_clock::now() + kInUsePatience;
    std::minstd_rand jitter(static_cast<std::minstd_rand::result_type>(
        std::hash<std::thread::id>()(std::this_thread::get_id()) ^
        static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    for (;;) {
        Result<ListenSockets, int> group = form_group(port, count);
        if (group || group.error() != EADDRINUSE || std::chrono::steady_clock::now() >= give_up) {
            return group;
        }
        std::this_thread::sleep_for(kInUsePause * (1 + jitter() % 4));
    }
}

Result<AcceptedClient, int> accept_client(int listen_fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd socket(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.valid()) {
        return failure(errno);
    }
    return AcceptedClient{std::move(socket), ntohl(peer.sin_addr.s_addr)};
}

} // namespace zorvik::httpd
