#pragma once

#include "document_root.h"
#include "unique_fd.h"

#include <atomic>
#include <mutex>
#include <string>

struct MHD_Connection;
struct MHD_Daemon;
struct MHD_Response;

namespace zorvik::httpd {

// The HTTP side of zorvik-httpd: a libmicrohttpd daemon that answers GET and
// HEAD with files of the document root, and everything else with a short
// plain refusal.
class HttpServer
{
public:
    // Connections the server is meant to hold at once. A classroom is a few
    // dozen PCs with several browser sockets each; thousands leave room for
    // idle keep-alive sockets and for load tests with 1000 clients.
    static constexpr unsigned int kWantedConnections = 8192;

    struct Settings
    {
        unsigned int worker_threads = 1;
        unsigned int connection_limit = kWantedConnections;
    };

    explicit HttpServer(const DocumentRoot& root);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Starts serving on a bound, listening socket, which the server then owns.
    // False, with `error` set to one line of explanation, when it cannot.
    bool start(UniqueFd listen_socket, const Settings& settings, std::string& error);

    // Closes every connection and stops the worker threads.
    void stop();

private:
    // libmicrohttpd's callbacks, defined next to the daemon set-up.
    struct Callbacks;
    friend struct Callbacks;

    // The answer to a GET or HEAD whose raw target passed the screen.
    MHD_Response* answer(const char* decoded_path, unsigned int& status) const;

    const DocumentRoot& root_;
    MHD_Daemon* daemon_ = nullptr;
    // libmicrohttpd's own messages are wanted only while the daemon starts;
    // afterwards they would be a per-client log.
    std::atomic<bool> starting_{false};
    std::mutex library_message_mutex_;
    std::string library_message_; // the first one, for the start-up error line
};

} // namespace zorvik::httpd
