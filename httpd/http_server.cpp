#include "http_server.h"

#include "event_loop.h"
#include "listener.h"
#include "spare_descriptor.h"

#include <algorithm>
#include <vector>

namespace zorvik::httpd {

namespace {

unsigned int loop_count(const HttpServer::Settings& settings)
{
    return std::max(settings.loops, 1u);
}

std::size_t per_loop(const HttpServer::Settings& settings)
{
    return std::max(settings.connection_limit / loop_count(settings), 1u);
}

} // namespace

// What the server runs on: its loops and their listeners, and what the
// loops share.
struct HttpServer::Parts
{
    SpareDescriptor spare;
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<std::unique_ptr<Listener>> listeners;
};

HttpServer::HttpServer(const DocumentRoot& root, const Settings& settings)
    : parts_(std::make_unique<Parts>())
{
    for (unsigned int i = 0; i < loop_count(settings); ++i) {
        parts_->loops.push_back(std::make_unique<EventLoop>(root, per_loop(settings)));
    }
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::start(ListenSockets listen_sockets)
{
    std::vector<UniqueFd>& sockets = listen_sockets.sockets;
    // One socket per loop, each loop its own: each counts the connections
    // of an address apart, which is sound only while the kernel's spread of
    // them (by their ports) is what each loop gets. A socket watched by two
    // loops gave the one that woke first a burst of them (a thousand
    // connections of one load test, some told to come back), and one accept
    // in three to the loop that woke second finding nothing.
    const std::size_t count = std::min(parts_->loops.size(), sockets.size());
    for (std::size_t i = 0; i < count; ++i) {
        parts_->listeners.push_back(
            std::make_unique<Listener>(*parts_->loops[i], std::move(sockets[i]), parts_->spare));
    }
    for (const auto& listener : parts_->listeners) {
        listener->start();
    }
    for (const auto& loop : parts_->loops) {
        loop->start();
    }
}

void HttpServer::stop()
{
    for (const auto& loop : parts_->loops) {
        loop->stop();
    }
    // Each listener's acceptor belongs to its loop: they go first.
    parts_->listeners.clear();
    parts_->loops.clear();
}

} // namespace zorvik::httpd
