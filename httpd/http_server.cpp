#include "http_server.h"

#include "event_loop.h"
#include "file_versions.h"
#include "listener.h"
#include "spare_descriptor.h"

#include <algorithm>
#include <fcntl.h>
#include <vector>

namespace zorvik::httpd {

namespace {

// Each socket of the group is watched by this many loops: the kernel hands
// a connection to a socket without knowing whether its loop is busy, and a
// loop held up (by a large file, or by another program on its CPU) would
// keep its share of the clients waiting while the others idle. Watched by
// a second loop, its queue is emptied by whichever is free.
constexpr std::size_t kLoopsPerSocket = 2;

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
    // Outlives the loops, which keep and find versions in it.
    FileVersions versions;
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<std::unique_ptr<Listener>> listeners;
};

HttpServer::HttpServer(const DocumentRoot& root, const Settings& settings)
    : parts_(std::make_unique<Parts>())
{
    for (unsigned int i = 0; i < loop_count(settings); ++i) {
        parts_->loops.push_back(
            std::make_unique<EventLoop>(root, per_loop(settings), parts_->versions));
    }
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::start(ListenSockets listen_sockets)
{
    std::vector<UniqueFd>& sockets = listen_sockets.sockets;
    const std::size_t count = std::min(parts_->loops.size(), sockets.size());
    const std::size_t sharing = std::min<std::size_t>(kLoopsPerSocket, count);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 1; k < sharing; ++k) {
            const UniqueFd& neighbour = sockets[(i + k) % count];
            UniqueFd copy(::fcntl(neighbour.get(), F_DUPFD_CLOEXEC, 0));
            if (copy.valid()) {
                parts_->listeners.push_back(
                    std::make_unique<Listener>(*parts_->loops[i], std::move(copy), parts_->spare));
            }
        }
    }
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
