#include "http_server.h"

#include "event_loop.h"
#include "listener.h"

#include <algorithm>
#include <vector>

namespace zorvik::httpd {

struct HttpServer::Loops
{
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::unique_ptr<Listener> listener;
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

void HttpServer::start(UniqueFd listen_socket)
{
    std::vector<EventLoop*> loops(loops_->loops.size());
    std::transform(loops_->loops.begin(), loops_->loops.end(), loops.begin(),
                   [](const std::unique_ptr<EventLoop>& loop) { return loop.get(); });
    loops_->listener = std::make_unique<Listener>(std::move(loops), std::move(listen_socket));
    loops_->listener->start();
    for (const auto& loop : loops_->loops) {
        loop->start();
    }
}

void HttpServer::stop()
{
    for (const auto& loop : loops_->loops) {
        loop->stop();
    }
    // The listener's pending accept holds a socket of another loop: it goes
    // with the first loop, which therefore goes before the others.
    loops_->listener.reset();
    for (auto& loop : loops_->loops) {
        loop.reset();
    }
    loops_->loops.clear();
}

} // namespace zorvik::httpd
