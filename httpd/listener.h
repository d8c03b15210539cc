#pragma once

#include "unique_fd.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zorvik::httpd {

class EventLoop;

// One listening socket of the group, accepting for its own event loop: the
// kernel hands each new connection to one socket of the group.
class Listener
{
public:
    Listener(EventLoop& loop, UniqueFd listen_socket);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts accepting, on the loop's thread once it runs.
    void start();

private:
    void accept();
    void on_accept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    // Takes what else the queue holds without waiting again; false when
    // accepting must pause.
    bool accept_queued();
    bool pause_if_out_of_resources(const boost::system::error_code& error);
    void start_session(boost::asio::ip::tcp::socket connection);

    EventLoop& loop_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint peer_;
    boost::asio::steady_timer pause_;
};

} // namespace zorvik::httpd
