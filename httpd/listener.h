#pragma once

#include "unique_fd.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

namespace zorvik::httpd {

class EventLoop;

// The one listening socket: accepts on its own loop and hands each new
// connection to the next loop in turn, so that no second socket can ever
// join it and no loop can be left out.
class Listener
{
public:
    // `loops` outlive the listener; it accepts on the first one.
    Listener(std::vector<EventLoop*> loops, UniqueFd listen_socket);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts accepting, on the first loop's thread once it runs.
    void start();

private:
    void accept();
    void on_accept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

    std::vector<EventLoop*> loops_;
    std::size_t next_loop_ = 0;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
};

} // namespace zorvik::httpd
