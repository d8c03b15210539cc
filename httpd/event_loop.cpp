#include "event_loop.h"

#include "calendar_names.h"
#include "event_log.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <ctime>
#include <exception>

namespace zorvik::httpd {

EventLoop::EventLoop(const DocumentRoot& root, std::size_t connection_limit)
    : handler_(root), connections_(connection_limit)
{
    refresh_date();
}

EventLoop::~EventLoop()
{
    stop();
}

void EventLoop::start()
{
    sweep_timer_.expires_after(kTick);
    sweep_timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            sweep();
        }
    });
    thread_ = std::thread([this] {
        // Without the guard, run() would return, and the thread end, whenever no work was pending.
        const auto work = boost::asio::make_work_guard(context_);
        // A handler that throws (out of memory) must not take the loop and
        // its connections down with it: report it and run on.
        while (true) {
            try {
                // Returns normally once the context is stopped; after an exception it may be
                // called again without restart().
                context_.run();
                return;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "zorvik-httpd: event loop: %s\n", error.what());
                event_log().fault(std::string("event loop: ") + error.what());
            }
        }
    });
}

// Must be called from another thread, as the loop's own cannot join itself. A repeated call finds
// nothing left to join.
void EventLoop::stop()
{
    context_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EventLoop::sweep()
{
    ++tick_;
    refresh_date();
    connections_.sweep(tick_);
    sweep_timer_.expires_after(kTick);
    sweep_timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            sweep();
        }
    });
}

void EventLoop::refresh_date()
{
    const time_t second = std::time(nullptr);
    if (second == date_second_) {
        return;
    }
    date_second_ = second;
    tm utc{};
    gmtime_r(&second, &utc);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                  kDayNames.at(static_cast<std::size_t>(utc.tm_wday)), utc.tm_mday,
                  kMonthNames.at(static_cast<std::size_t>(utc.tm_mon)), utc.tm_year + 1900,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    date_field_ = text.data();
}

} // namespace zorvik::httpd
