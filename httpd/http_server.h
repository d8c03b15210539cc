#pragma once

#include "document_root.h"
#include "listen_socket.h"

#include <memory>

namespace zorvik::httpd {

// The HTTP side of zorvik-httpd: one event loop per CPU, each run by one
// thread and accepting on its own socket of the listening group.
// GET and HEAD are answered with files of the document root, anything else
// with a short refusal.
class HttpServer
{
public:
    // Connections the server is meant to hold at once. A classroom is a few
    // dozen PCs with several browser sockets each; thousands leave room for
    // idle keep-alive sockets and for load tests with 1000 clients.
    static constexpr unsigned int kWantedConnections = 8192;
    // Connections held unread beyond those, while their address is at its
    // cap: a PC trying to shut the class out opens as many as its own
    // descriptor limit allows, and each one closed is opened again at once.
    static constexpr unsigned int kHeldConnections = 3 * kWantedConnections;

    struct Settings
    {
        unsigned int loops = 1;
        // The connection tables' size, and the connections the server may
        // keep open in all, held ones included (never fewer).
        unsigned int connection_limit = kWantedConnections;
        unsigned int open_limit = kWantedConnections + kHeldConnections;
    };

    HttpServer(const DocumentRoot& root, const Settings& settings);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Starts serving on the listening group (one socket per loop), which the
    // server then owns.
    void start(ListenSockets listen_sockets);

    // Closes every connection and ends the loops' threads.
    void stop();

private:
    struct Loops;
    std::unique_ptr<Loops> loops_;
};

} // namespace zorvik::httpd
