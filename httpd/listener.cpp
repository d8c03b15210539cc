#include "listener.h"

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
}

void Listener::start()
{
    net::post(acceptor_.get_executor(), [this] { accept(); });
}

void Listener::accept()
{
    acceptor_.async_accept([this](const error_code& error, net::ip::tcp::socket socket) {
        on_accept(error, std::move(socket));
    });
}

void Listener::on_accept(const error_code& error, net::ip::tcp::socket socket)
{
    if (error == net::error::operation_aborted) {
        return; // the server stops
    }
    if (is_out_of_resources(error)) {
        pause_.expires_after(kResourcePause);
        pause_.async_wait([this](const error_code& wait_error) {
            if (!wait_error) {
                accept();
            }
        });
        return;
    }
    // Any other error (a client that reset before it was accepted) concerns
    // that client only. A full loop closes the socket here: the client may
    // try again.
    if (!error && loop_.reserve_connection()) {
        // Answers go out in one write each; Nagle would only delay them.
        error_code ignored;
        socket.set_option(net::ip::tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), loop_)->start();
    }
    accept();
}

} // namespace zorvik::httpd
