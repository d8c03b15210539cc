#pragma once

#include "document_root.h"
#include "file_cache.h"
#include "unique_fd.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;
struct MHD_Response;

namespace zorvik::httpd {

// The HTTP side of zorvik-httpd: libmicrohttpd daemons, one per listening
// socket and each with one thread of its own, that answer GET and HEAD with
// files of the document root, and everything else with a short plain refusal.
class HttpServer
{
public:
    // Connections the server is meant to hold at once. A classroom is a few
    // dozen PCs with several browser sockets each; thousands leave room for
    // idle keep-alive sockets and for load tests with 1000 clients.
    static constexpr unsigned int kWantedConnections = 8192;

    struct Settings
    {
        unsigned int connection_limit = kWantedConnections; // over all workers
    };

    explicit HttpServer(const DocumentRoot& root);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Starts one worker per bound, listening socket (see open_listen_sockets),
    // which the server then owns. False, with `error` set to one line of
    // explanation, when it cannot; no worker is left running then.
    bool start(std::vector<UniqueFd> listen_sockets, const Settings& settings, std::string& error);

    // Closes every connection and stops the worker threads.
    void stop();

private:
    // libmicrohttpd's callbacks, defined next to the daemon set-up.
    struct Callbacks;
    friend struct Callbacks;

    // One daemon and what only its thread touches.
    struct Worker
    {
        HttpServer* server = nullptr;
        MHD_Daemon* daemon = nullptr;
        FileCache cache;
    };

    // The answer to a GET or HEAD whose raw target passed the screen. With
    // `borrowed` set, the worker's cache keeps the response: queue it only.
    MHD_Response* answer(Worker& worker, const char* decoded_path, unsigned int& status,
                         bool& borrowed) const;

    const DocumentRoot& root_;
    std::vector<std::unique_ptr<Worker>> workers_;
    // libmicrohttpd's own messages are wanted only while the daemon starts;
    // afterwards they would be a per-client log.
    std::atomic<bool> starting_{false};
    std::mutex library_message_mutex_;
    std::string library_message_; // the first one, for the start-up error line
};

} // namespace zorvik::httpd
