// zorvik-httpd [--status-file FILE] DOCUMENT_ROOT PORT: serves the teacher
// data directory over plain HTTP on all IPv4 interfaces until SIGTERM or
// SIGINT, or until FILE says the service is stopped.

#include "command_line.h"
#include "document_root.h"
#include "event_log.h"
#include "http_server.h"
#include "listen_socket.h"
#include "resource_limits.h"
#include "status_file_watch.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <system_error>

using namespace zorvik::httpd;

namespace {

// Exit statuses: an orderly stop, a server that could not start, wrong arguments.
constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

void print_error(const std::string& message)
{
    std::fprintf(stderr, "zorvik-httpd: %s\n", message.c_str());
    event_log().fault(message);
}

} // namespace

int main(int argc, char** argv)
{
    const CommandLine command_line = parse_command_line(argc, argv);
    switch (command_line.action) {
    case CommandLine::Action::Help:
        std::fputs(help_text().c_str(), stdout);
        return kExitStopped;
    case CommandLine::Action::Version:
        std::fputs(version_line().c_str(), stdout);
        return kExitStopped;
    case CommandLine::Action::Refuse:
        std::fprintf(stderr, "%s\n", command_line.message.c_str());
        return kExitUsage;
    case CommandLine::Action::Serve:
        break;
    }
    const ServerArguments& arguments = command_line.arguments;
    event_log().open();

    // Blocked before any thread exists, so that the loops' threads inherit
    // the mask and the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that vanishes mid-reply must not end the server.
    signal(SIGPIPE, SIG_IGN);

    std::optional<StatusFileWatch> status_watch;
    if (!arguments.status_file.empty()) {
        status_watch.emplace(arguments.status_file);
    }

    const Result<DocumentRoot, int> root = DocumentRoot::open(arguments.document_root);
    if (!root) {
        print_error("document root " + arguments.document_root + ": " +
                    std::strerror(root.error()));
        return kExitCannotStart;
    }
    // Sized before anything listens: a server that cannot serve says so and
    // ends, rather than listen and accept nobody.
    const Result<DescriptorBudget, DescriptorShortage> budget =
        budget_descriptors(HttpServer::kWantedConnections, worker_thread_count());
    if (!budget) {
        print_error("a limit of " + std::to_string(budget.error().limit) +
                    " open files is too low to serve: at least " +
                    std::to_string(budget.error().needed) + " are needed");
        return kExitCannotStart;
    }
    HttpServer::Settings settings;
    settings.loops = budget.value().loops;
    settings.connection_limit = budget.value().connections;
    std::optional<HttpServer> server;
    try {
        server.emplace(root.value(), settings);
    } catch (const std::system_error& error) {
        print_error(std::string("event loops: ") + error.what());
        return kExitCannotStart;
    }
    Result<ListenSockets, int> listen_sockets = open_listen_sockets(arguments.port, settings.loops);
    if (!listen_sockets) {
        print_error("cannot listen on port " + std::to_string(arguments.port) + ": " +
                    std::strerror(listen_sockets.error()));
        return kExitCannotStart;
    }
    // Told before the loops take the first connection, whose line would
    // otherwise come before it.
    event_log().started(arguments.port, arguments.document_root, settings.loops,
                        settings.connection_limit);
    server->start(std::move(listen_sockets).value());

    int received = 0;
    if (status_watch) {
        // Between waits for a signal, a look at the state file.
        const auto period =
            std::chrono::duration_cast<std::chrono::nanoseconds>(StatusFileWatch::kPeriod);
        const timespec wait{0, static_cast<long>(period.count())};
        while ((received = sigtimedwait(&stop_signals, nullptr, &wait)) < 0 &&
               !status_watch->stop_requested()) {
        }
    } else {
        while (sigwait(&stop_signals, &received) != 0) {
        }
    }
    server->stop();
    received > 0 ? event_log().stopped_by_signal(received)
                 : event_log().stopped_by_status_file(arguments.status_file);
    return kExitStopped;
}
