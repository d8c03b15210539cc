#pragma once

#include "connection_registry.h"
#include "document_root.h"
#include "request_handler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace zorvik::httpd {

// One io_context run by one thread, with what its connections share and
// never lock: the clock of the idle sweep, the Date field, the replies kept
// of small files.
class EventLoop
{
public:
    // The sweep's period: connections close within this much of their deadline.
    static constexpr std::chrono::milliseconds kTick{250};

    // `connection_limit`: the size of the loop's connection table.
    EventLoop(const DocumentRoot& root, std::size_t connection_limit);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    boost::asio::io_context& context() { return context_; }

    // Starts the thread that runs the loop; stop() ends and joins it.
    void start();
    void stop();

    RequestHandler& handler() { return handler_; }
    ConnectionRegistry& connections() { return connections_; }

    // Sweep ticks since the loop started.
    std::uint64_t now() const { return tick_; }

    // "Date: ...\r\n" for answers, refreshed by the sweep.
    std::string_view date_field() const { return date_field_; }

private:
    void sweep();
    void refresh_date();

    RequestHandler handler_;
    ConnectionRegistry connections_;
    std::uint64_t tick_ = 0;
    time_t date_second_ = -1;
    std::string date_field_;
    // Declared after what its handlers use, so that it is destroyed first.
    boost::asio::io_context context_{1};
    boost::asio::steady_timer sweep_timer_{context_};
    std::thread thread_;
};

} // namespace zorvik::httpd
