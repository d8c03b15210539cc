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

Listener::Listener(std::vector<EventLoop*> loops, UniqueFd listen_socket)
    : loops_(std::move(loops)),
      acceptor_(loops_.front()->context(), net::ip::tcp::v4(), listen_socket.release()),
      pause_(loops_.front()->context())
{
}

void Listener::start()
{
    net::post(acceptor_.get_executor(), [this] { accept(); });
}

void Listener::accept()
{
    EventLoop& loop = *loops_[next_loop_];
    acceptor_.async_accept(loop.context(),
                           [this](const error_code& error, net::ip::tcp::socket socket) {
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
    if (!error) {
        EventLoop& loop = *loops_[next_loop_];
        next_loop_ = (next_loop_ + 1) % loops_.size();
        if (loop.reserve_connection()) {
            // Answers go out in one write each; Nagle would only delay them.
            error_code ignored;
            socket.set_option(net::ip::tcp::no_delay(true), ignored);
            auto session = std::make_shared<Session>(std::move(socket), loop);
            net::post(loop.context(), [session] { session->start(); });
        }
        // A full loop: the socket closes here; the client may try again.
    }
    // Anything else (a client that reset before it was accepted) concerns
    // that client only.
    accept();
}

} // namespace zorvik::httpd
