// zorvik-httpd DOCUMENT_ROOT PORT: serves the teacher data directory over
// plain HTTP on all IPv4 interfaces until SIGTERM or SIGINT.

#include "command_line.h"
#include "document_root.h"
#include "http_server.h"
#include "listen_socket.h"
#include "resource_limits.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <signal.h>
#include <string>

using namespace zorvik::httpd;

namespace {

// Exit statuses: an orderly stop, a server that could not start, wrong arguments.
constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

void print_error(const std::string& message)
{
    std::fprintf(stderr, "zorvik-httpd: %s\n", message.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<ServerArguments> arguments = parse_command_line(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "%s\n", kUsageLine);
        return kExitUsage;
    }

    // Blocked before any thread exists, so that libmicrohttpd's threads inherit
    // the mask and the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that vanishes mid-reply must not end the server.
    signal(SIGPIPE, SIG_IGN);

    int error = 0;
    const std::optional<DocumentRoot> root = DocumentRoot::open(arguments->document_root, error);
    if (!root) {
        print_error("document root " + arguments->document_root + ": " + std::strerror(error));
        return kExitCannotStart;
    }
    UniqueFd listen_socket = open_listen_socket(arguments->port, error);
    if (!listen_socket.valid()) {
        print_error("cannot listen on port " + std::to_string(arguments->port) + ": " +
                    std::strerror(error));
        return kExitCannotStart;
    }

    HttpServer::Settings settings;
    settings.worker_threads = worker_thread_count();
    settings.connection_limit =
        raise_descriptor_limit(HttpServer::kWantedConnections, settings.worker_threads);
    HttpServer server(*root);
    std::string start_error;
    if (!server.start(std::move(listen_socket), settings, start_error)) {
        print_error(start_error);
        return kExitCannotStart;
    }

    int received = 0;
    while (sigwait(&stop_signals, &received) != 0) {
    }
    server.stop();
    return kExitStopped;
}
