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
    // Connections the server is meant to hold at once, when its descriptor
    // limit allows. A classroom is a few dozen PCs with several browser
    // sockets each; tens of thousands leave room for idle keep-alive
    // sockets, load tests with 1000 clients, and a few PCs that try to shut
    // the class out, each of which holds at most its address's share.
    static constexpr unsigned int kWantedConnections = 32768;

    struct Settings
    {
        unsigned int loops = 1;
        // The connection tables' size, all loops together.
        unsigned int connection_limit = kWantedConnections;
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
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace zorvik::httpd
