#include "http_server.h"

#include "event_loop.h"
#include "listener.h"

#include <algorithm>
#include <vector>

namespace zorvik::httpd {

struct HttpServer::Loops
{
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<std::unique_ptr<Listener>> listeners;
};

HttpServer::HttpServer(const DocumentRoot& root, const Settings& settings)
    : loops_(std::make_unique<Loops>())
{
    const unsigned int count = std::max(settings.loops, 1u);
    const std::size_t per_loop = std::max(settings.connection_limit / count, 1u);
    for (unsigned int i = 0; i < count; ++i) {
        loops_->loops.push_back(std::make_unique<EventLoop>(root, per_loop));
    }
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::start(ListenSockets listen_sockets)
{
    for (std::size_t i = 0; i < loops_->loops.size() && i < listen_sockets.sockets.size(); ++i) {
        loops_->listeners.push_back(
            std::make_unique<Listener>(*loops_->loops[i], std::move(listen_sockets.sockets[i])));
        loops_->listeners.back()->start();
    }
    for (const auto& loop : loops_->loops) {
        loop->start();
    }
}

void HttpServer::stop()
{
    for (const auto& loop : loops_->loops) {
        loop->stop();
    }
    // Each listener's acceptor belongs to its loop: they go first.
    loops_->listeners.clear();
    loops_->loops.clear();
}

} // namespace zorvik::httpd
