#include "listener.h"

#include "event_log.h"
#include "event_loop.h"
#include "session.h"

#include <boost/asio/post.hpp>
#include <chrono>

namespace zorvik::httpd {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Out of descriptors or memory: accepting again at once would spin, so the
// listener waits this long (idle connections time out meanwhile).
constexpr std::chrono::milliseconds kResourcePause{100};

// Connections taken from the queue per wake-up before the loop's other
// clients get their turn; a classroom switching on fills the queue at once.
constexpr int kAcceptBatch = 64;

bool is_out_of_resources(const error_code& error)
{
    return error == net::error::no_descriptors || error == net::error::no_buffer_space ||
           error == net::error::no_memory || error.value() == ENFILE;
}

} // namespace

Listener::Listener(EventLoop& loop, UniqueFd listen_socket)
    : loop_(loop), acceptor_(loop.context(), net::ip::tcp::v4(), listen_socket.release()),
      pause_(loop.context())
{
    // The batch after a wake-up accepts until the queue is empty.
    acceptor_.non_blocking(true);
}

void Listener::start()
{
    net::post(acceptor_.get_executor(), [this] { accept(); });
}

void Listener::accept()
{
    acceptor_.async_accept(peer_, [this](const error_code& error, net::ip::tcp::socket socket) {
        on_accept(error, std::move(socket));
    });
}

void Listener::on_accept(const error_code& error, net::ip::tcp::socket socket)
{
    if (error == net::error::operation_aborted) {
        return; // the server stops
    }
    if (pause_if_out_of_resources(error)) {
        return;
    }
    // Any other error (a client that reset before it was accepted) concerns
    // that client only.
    if (!error) {
        start_session(std::move(socket));
    }
    if (accept_queued()) {
        accept();
    }
}

bool Listener::accept_queued()
{
    for (int i = 1; i < kAcceptBatch; ++i) {
        error_code error;
        net::ip::tcp::socket socket = acceptor_.accept(peer_, error);
        if (error == net::error::would_block) {
            return true;
        }
        if (pause_if_out_of_resources(error)) {
            return false;
        }
        if (!error) {
            start_session(std::move(socket));
        }
    }
    return true;
}

bool Listener::pause_if_out_of_resources(const error_code& error)
{
    if (!is_out_of_resources(error)) {
        return false;
    }
    event_log().accept_paused(error.value());
    pause_.expires_after(kResourcePause);
    pause_.async_wait([this](const error_code& wait_error) {
        if (!wait_error) {
            accept();
        }
    });
    return true;
}

void Listener::start_session(net::ip::tcp::socket connection)
{
    // A client its table has no room for is closed here: it may try again.
    const std::uint32_t address = peer_.address().to_v4().to_uint();
    const auto session = std::make_shared<Session>(std::move(connection), loop_);
    session->start(address);
}

} // namespace zorvik::httpd
