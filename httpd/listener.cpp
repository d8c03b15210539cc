#include "listener.h"

#include "event_log.h"
#include "event_loop.h"
#include "replies.h"
#include "session.h"
#include "spare_descriptor.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <string>

namespace zorvik::httpd {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Out of descriptors or memory with no way to answer: accepting again at
// once would spin, so the listener waits this long (idle connections time
// out meanwhile).
constexpr std::chrono::milliseconds kResourcePause{100};

// Connections taken from the queue per wake-up before the loop's other
// clients get their turn; a classroom switching on fills the queue at once.
constexpr int kAcceptBatch = 64;

bool is_out_of_descriptors(const error_code& error)
{
    return error == net::error::no_descriptors || error.value() == ENFILE;
}

bool is_out_of_resources(const error_code& error)
{
    return is_out_of_descriptors(error) || error == net::error::no_buffer_space ||
           error == net::error::no_memory;
}

} // namespace

Listener::Listener(EventLoop& loop, UniqueFd listen_socket, SpareDescriptor& spare)
    : loop_(loop), spare_(spare),
      acceptor_(loop.context(), net::ip::tcp::v4(), listen_socket.release()), pause_(loop.context())
{
    // A batch accepts until the queue is empty.
    acceptor_.non_blocking(true);
}

void Listener::start()
{
    net::post(acceptor_.get_executor(), [this] { accept_batch(); });
}

void Listener::wait()
{
    // Waiting for readiness before accepting, rather than an accept that
    // tries first, spares an accept that fails on every wake-up.
    acceptor_.async_wait(net::socket_base::wait_read, [this](const error_code& error) {
        if (error != net::error::operation_aborted) {
            accept_batch();
        }
    });
}

void Listener::accept_batch()
{
    error_code error;
    {
        const std::shared_lock<std::shared_mutex> accepting = spare_.accepting();
        for (int i = 0; i < kAcceptBatch; ++i) {
            net::ip::tcp::socket socket = acceptor_.accept(peer_, error);
            if (error == net::error::would_block || is_out_of_resources(error)) {
                break;
            }
            // Any other error (a client that reset before it was accepted)
            // concerns that client only.
            if (!error) {
                start_session(std::move(socket));
            }
        }
    }
    if (error == net::error::would_block) {
        wait();
    } else if (is_out_of_resources(error)) {
        recover(error);
    } else {
        // The queue may hold more, and readiness is signalled on arrival
        // only: the rest after the loop's other work, without waiting.
        net::post(acceptor_.get_executor(), [this] { accept_batch(); });
    }
}

void Listener::recover(const error_code& error)
{
    std::uint32_t address = 0;
    if (is_out_of_descriptors(error)) {
        const Reply reply = come_back_reply();
        std::string answer(reply.head());
        answer.append(loop_.date_field()).append("Connection: close\r\n\r\n").append(reply.body());
        if (spare_.turn_away(acceptor_.native_handle(), answer, address)) {
            event_log().limit_hit(Limit::TurnedAway, address);
            net::post(acceptor_.get_executor(), [this] { accept_batch(); });
            return;
        }
    }
    event_log().accept_paused(error.value());
    pause();
}

void Listener::pause()
{
    pause_.expires_after(kResourcePause);
    pause_.async_wait([this](const error_code& wait_error) {
        if (!wait_error) {
            accept_batch();
        }
    });
}

void Listener::start_session(net::ip::tcp::socket connection)
{
    // A client its table has no room for is closed here: it may try again.
    const std::uint32_t address = peer_.address().to_v4().to_uint();
    const auto session = std::make_shared<Session>(std::move(connection), loop_);
    session->start(address);
}

} // namespace zorvik::httpd
