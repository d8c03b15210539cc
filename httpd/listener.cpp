#include "listener.h"

#include "event_log.h"
#include "event_loop.h"
#include "listen_socket.h"
#include "replies.h"
#include "session.h"
#include "spare_descriptor.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>

namespace zorvik::httpd {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Out of descriptors or memory with no way to answer: accepting again at
// once would spin, so the listener waits this long (idle connections time
// out meanwhile).
constexpr std::chrono::milliseconds kResourcePause{100};

// Connections taken from the queue per wake-up. Asio's reactor watches the
// socket edge-triggered, and a wait started while a connection is still
// queued fires at once: taking one per wake-up, no accept finds the queue
// empty. But a queue that fills faster than the loop turns (a class
// switching on, a thousand clients connecting beside a thousand asking)
// waits a turn of every other client per connection: after this many
// connections taken without finding the queue empty, a wake-up takes twice
// as many, up to the most below; one accept that finds it empty goes back
// to one. At most one accept in ten then finds nothing.
constexpr int kTakenBeforeMore = 9;
constexpr int kMostPerWakeUp = 64;

bool is_out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

bool is_out_of_resources(int error)
{
    return is_out_of_descriptors(error) || error == ENOBUFS || error == ENOMEM;
}

} // namespace

Listener::Listener(EventLoop& loop, UniqueFd listen_socket, SpareDescriptor& spare)
    : loop_(loop), spare_(spare),
      acceptor_(loop.context(), net::ip::tcp::v4(), listen_socket.release()), pause_(loop.context())
{
}

void Listener::start()
{
    net::post(acceptor_.get_executor(), [this] { accept_connections(); });
}

void Listener::wait()
{
    acceptor_.async_wait(net::socket_base::wait_read, [this](const error_code& error) {
        if (error == net::error::operation_aborted) {
            return;
        }
        if (loop_.connections().crowded()) {
            // Admission now counts what each address holds, and the closes
            // of its sockets may be reported in this same turn of the
            // reactor, after the queue: the accept runs behind them.
            net::post(acceptor_.get_executor(), [this] { accept_connections(); });
            return;
        }
        accept_connections();
    });
}

void Listener::accept_connections()
{
    // accept4 on the descriptor itself, rather than Asio's accept: the
    // connection comes non-blocking without an ioctl, and it is not handed
    // to the reactor (an epoll_ctl to add it, one to remove it) unless its
    // session has to wait for it (see Session::start).
    int error = 0;
    {
        const std::shared_lock<std::shared_mutex> accepting = spare_.accepting();
        for (int i = 0; i < per_wake_up_; ++i) {
            Result<AcceptedClient, int> client = accept_client(acceptor_.native_handle());
            if (!client) {
                error = client.error();
                if (error == EAGAIN || error == EWOULDBLOCK || is_out_of_resources(error)) {
                    break;
                }
                // Any other error (a client that reset before it was
                // accepted) concerns that client only.
                continue;
            }
            error = 0;
            if (++taken_ >= kTakenBeforeMore && i + 1 == per_wake_up_) {
                per_wake_up_ = std::min(2 * per_wake_up_, kMostPerWakeUp);
                taken_ = 0;
            }
            const auto session = std::make_shared<Session>(std::move(client.value().socket), loop_);
            session->start(client.value().address);
            if (loop_.connections().crowded()) {
                // A client that fetched, closed and came back within this
                // batch would find its closed socket still counted: from
                // here, each accept waits for the closes (see wait).
                break;
            }
        }
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        per_wake_up_ = 1;
        taken_ = 0;
    } else if (is_out_of_resources(error)) {
        recover(error);
        return;
    }
    wait();
}

void Listener::recover(int error)
{
    if (is_out_of_descriptors(error)) {
        if (const Result<std::uint32_t, int> address =
                spare_.turn_away(acceptor_.native_handle(), come_back_answer(loop_.date_field()))) {
            event_log().limit_hit(Limit::TurnedAway, address.value());
            net::post(acceptor_.get_executor(), [this] { accept_connections(); });
            return;
        }
    }
    event_log().accept_paused(error);
    pause();
}

void Listener::pause()
{
    pause_.expires_after(kResourcePause);
    pause_.async_wait([this](const error_code& wait_error) {
        if (!wait_error) {
            accept_connections();
        }
    });
}

} // namespace zorvik::httpd
