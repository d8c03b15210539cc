#pragma once

#include "unique_fd.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zorvik::httpd {

class EventLoop;
class SpareDescriptor;

// One listening socket of the group, accepting for its own event loop: the
// kernel hands each new connection to one socket of the group, once its
// request has come (the sockets defer accepting until then).
class Listener
{
public:
    Listener(EventLoop& loop, UniqueFd listen_socket, SpareDescriptor& spare);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts accepting, on the loop's thread once it runs.
    void start();

private:
    // Waits until a connection is queued, then accepts.
    void wait();
    void accept_connections();
    // After a failed accept: turns the waiting client away when the process
    // is out of descriptors, and pauses when that cannot be done.
    void recover(int error);
    void pause();

    EventLoop& loop_;
    SpareDescriptor& spare_;
    // Asio only waits on it; the accepts are the listener's own (see
    // accept_connections).
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    // Connections a wake-up takes, and those taken since that last grew.
    int per_wake_up_ = 1;
    int taken_ = 0;
};

} // namespace zorvik::httpd
