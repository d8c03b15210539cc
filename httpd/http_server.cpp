#include "http_server.h"

#include "request_path.h"
#include "responses.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>

namespace zorvik::httpd {

namespace {

// Idle and stalled clients are dropped after this many seconds without a byte
// either way; a browser on the classroom network sends its request at once.
// (Inactivity only: a client trickling a byte now and then stays, bounded by
// the header memory below and the connection limit.)
constexpr unsigned int kIdleTimeoutSeconds = 5;

// Memory per connection for the request headers and the reply buffer. A
// browser's request is 1–2 KiB; larger headers get 431, and 8192 connections
// stay within 128 MiB.
constexpr std::size_t kConnectionMemoryLimit = std::size_t{16} * 1024;

// poll() in every worker thread of the pool. Not select(): it cannot watch
// descriptors past FD_SETSIZE (1024), so a thousand idle sockets lock everyone
// out. Not epoll: libmicrohttpd 0.9.75's epoll loop drops the readiness of
// whole batches of 128 events, so a worker that wakes to 129 requests at once
// answers one and leaves the rest to the idle timeout (a classroom switching
// on while the PC is busy). poll() has neither limit.
constexpr unsigned int kPollingMode = MHD_USE_POLL_INTERNAL_THREAD;

// Longest libmicrohttpd start-up message passed on to standard error.
constexpr std::size_t kMaxLibraryMessageLength = 512;

// There is deliberately no MHD_OPTION_PER_IP_CONNECTION_LIMIT: a classroom
// behind NAT reaches the teacher PC from one address, and so do load tests with
// a thousand loopback clients; the connection limit and the idle timeout bound
// what any one host can hold.

// What the server knows about a request between libmicrohttpd's calls, kept in
// libmicrohttpd's per-request pointer. Only these four constant objects are
// ever pointed to, so nothing is allocated and nothing can leak when
// libmicrohttpd drops a request before the handler sees it.
struct RequestState
{
    bool target_acceptable; // the raw request target passed the screen
    bool headers_seen;      // the handler's first call for this request is over
};

constexpr RequestState kNewAcceptable{true, false};
constexpr RequestState kNewRefused{false, false};
constexpr RequestState kSeenAcceptable{true, true};
constexpr RequestState kSeenRefused{false, true};

void* state_pointer(const RequestState& state)
{
    // Stored in libmicrohttpd's void* slot; the objects are never written.
    return const_cast<RequestState*>(&state);
}

bool is_served_method(const char* method)
{
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
           std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

MHD_Result queue_and_release(MHD_Connection* connection, unsigned int status,
                             MHD_Response* response)
{
    if (response == nullptr) {
        return MHD_NO; // out of memory: libmicrohttpd closes the connection
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result queue_status(MHD_Connection* connection, unsigned int status)
{
    return queue_and_release(connection, status, make_status_response(status));
}

} // namespace

struct HttpServer::Callbacks
{
    // Sees the request target before libmicrohttpd decodes it; the returned
    // pointer becomes the request's state in handle_request.
    static void* screen_request_target(void*, const char* uri, MHD_Connection*)
    {
        const bool acceptable = uri != nullptr && is_acceptable_request_target(uri);
        return state_pointer(acceptable ? kNewAcceptable : kNewRefused);
    }

    // Two-phase: the first call only records the request (answering in it
    // makes libmicrohttpd drop keep-alive); the answer is queued once the
    // request is complete.
    static MHD_Result handle_request(void* cls, MHD_Connection* connection, const char* url,
                                     const char* method, const char*, const char*,
                                     std::size_t* upload_data_size, void** request_state)
    {
        const auto* state = static_cast<const RequestState*>(*request_state);
        if (state == nullptr) {
            state = &kNewRefused; // the target was never screened: refuse
        }
        if (!state->headers_seen) {
            *request_state =
                state_pointer(state->target_acceptable ? kSeenAcceptable : kSeenRefused);
            if (!is_served_method(method)) {
                // Answered at once, so any request body is never read;
                // libmicrohttpd closes the connection after the reply.
                return queue_status(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
            }
            return MHD_YES;
        }
        if (*upload_data_size != 0) {
            *upload_data_size = 0; // a GET or HEAD with a body: the body means nothing
            return MHD_YES;
        }
        if (!state->target_acceptable) {
            return queue_status(connection, MHD_HTTP_BAD_REQUEST);
        }
        unsigned int status = MHD_HTTP_OK;
        MHD_Response* response = static_cast<const HttpServer*>(cls)->answer(url, status);
        return queue_and_release(connection, status, response);
    }

    static void log_library_message(void* cls, const char* format, va_list arguments)
    {
        auto* server = static_cast<HttpServer*>(cls);
        if (!server->starting_.load()) {
            return;
        }
        char text[kMaxLibraryMessageLength];
        std::vsnprintf(text, sizeof text, format, arguments);
        // One line on standard error, whatever line breaks the message has.
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        const std::lock_guard<std::mutex> lock(server->library_message_mutex_);
        if (server->library_message_.empty()) {
            server->library_message_ = line;
        }
    }
};

HttpServer::HttpServer(const DocumentRoot& root) : root_(root) {}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(UniqueFd listen_socket, const Settings& settings, std::string& error)
{
    const unsigned int flags = kPollingMode | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    const unsigned int connection_limit =
        std::max(settings.connection_limit, settings.worker_threads);
    {
        const std::lock_guard<std::mutex> lock(library_message_mutex_);
        library_message_.clear();
    }
    starting_ = true;
    // libmicrohttpd owns the listening socket from here on and closes it.
    // One option per line, with the logger first so it sees every message.
    // clang-format off
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::handle_request, this,
        MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::log_library_message, this,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen_socket.release()),
        MHD_OPTION_THREAD_POOL_SIZE, settings.worker_threads,
        MHD_OPTION_CONNECTION_LIMIT, connection_limit,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryLimit,
        MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::screen_request_target, this,
        MHD_OPTION_END);
    // clang-format on
    starting_ = false;
    if (daemon_ == nullptr) {
        const std::lock_guard<std::mutex> lock(library_message_mutex_);
        error = "cannot start the HTTP daemon";
        if (!library_message_.empty()) {
            error += ": " + library_message_;
        }
        return false;
    }
    return true;
}

void HttpServer::stop()
{
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

MHD_Response* HttpServer::answer(const char* decoded_path, unsigned int& status) const
{
    const std::optional<std::string> relative = resolve_request_path(decoded_path);
    if (!relative) {
        status = MHD_HTTP_BAD_REQUEST;
        return make_status_response(status);
    }
    OpenResult opened = root_.open_file(*relative);
    if (!opened.file) {
        status = opened.failure == OpenFailure::NotFound ? MHD_HTTP_NOT_FOUND
                                                         : MHD_HTTP_SERVICE_UNAVAILABLE;
        return make_status_response(status);
    }
    MHD_Response* response = make_file_response(std::move(*opened.file));
    if (response == nullptr) {
        status = MHD_HTTP_INTERNAL_SERVER_ERROR; // the file could not be read
        return make_status_response(status);
    }
    status = MHD_HTTP_OK;
    return response;
}

} // namespace zorvik::httpd
