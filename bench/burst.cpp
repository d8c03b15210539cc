// burst HOST PORT CLIENTS PAGE_FILE TIMEOUT_MS: a classroom switching on.
// Opens CLIENTS sockets first, then starts every connect in one tight loop,
// sends each a GET / as soon as it is connected and waits until every client
// has the whole page (the bytes of PAGE_FILE after the headers) or TIMEOUT_MS
// has passed. A client counts as ok only with a 200 and the page byte for
// byte. Prints one JSON line: clients, ok, failed, first/median/last in ms.
// The benchmarks and the server's end-to-end tests both run it.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors besides the client sockets: standard streams, epoll.
constexpr rlim_t kSpareDescriptors = 64;
// Events taken from epoll per wake-up; any size works, larger means fewer calls.
constexpr int kEventBatch = 256;
// One read's buffer: the page and its headers fit in one.
constexpr std::size_t kReadChunk = 4096;
// The most clients one run takes: a bound on the load this program makes.
constexpr long kMaxClients = 20000;

struct Client
{
    int fd = -1;
    bool sent = false;
    bool done = false;
    std::string received;
    double finished_ms = 0;
};

double elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// True once the reply holds a 200 status line and the whole body.
bool reply_complete(const std::string& reply, std::size_t body_bytes)
{
    const std::size_t header_end = reply.find("\r\n\r\n");
    if (header_end == std::string::npos) {
        return false;
    }
    return reply.size() - (header_end + 4) >= body_bytes;
}

bool reply_ok(const std::string& reply, const std::string& page)
{
    const bool ok_status =
        reply.compare(0, 13, "HTTP/1.1 200 ") == 0 || reply.compare(0, 13, "HTTP/1.0 200 ") == 0;
    return ok_status && reply.compare(reply.find("\r\n\r\n") + 4, std::string::npos, page) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: burst HOST PORT CLIENTS PAGE_FILE TIMEOUT_MS\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const long clients = std::atol(argv[3]);
    std::ifstream page_file(argv[4], std::ios::binary);
    const std::string page{std::istreambuf_iterator<char>(page_file),
                           std::istreambuf_iterator<char>()};
    if (!page_file.is_open()) {
        std::fprintf(stderr, "burst: cannot read %s\n", argv[4]);
        return 2;
    }
    const std::size_t body_bytes = page.size();
    const long timeout_ms = std::atol(argv[5]);
    if (clients <= 0 || clients > kMaxClients || port <= 0 || timeout_ms <= 0) {
        std::fprintf(stderr, "burst: arguments out of range\n");
        return 2;
    }

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(clients) + kSpareDescriptors;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
            std::fprintf(stderr, "burst: cannot raise the descriptor limit to %lu\n",
                         static_cast<unsigned long>(wanted));
            return 1;
        }
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        std::fprintf(stderr, "burst: %s is not an IPv4 address\n", host);
        return 2;
    }
    const std::string request =
        std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n";

    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> all(static_cast<std::size_t>(clients));
    for (Client& client : all) {
        client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (client.fd < 0) {
            std::fprintf(stderr, "burst: socket: %s\n", std::strerror(errno));
            return 1;
        }
    }

    long failed = 0;
    long pending = clients;
    auto fail = [&](Client& client) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, client.fd, nullptr);
        close(client.fd);
        client.done = true;
        ++failed;
        --pending;
    };

    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < all.size(); ++i) {
        Client& client = all[i];
        if (connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            client.done = true;
            close(client.fd);
            ++failed;
            --pending;
            continue;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.u64 = i;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client.fd, &event);
    }

    epoll_event events[kEventBatch];
    char buffer[kReadChunk];
    while (pending > 0) {
        const long left_ms = timeout_ms - static_cast<long>(elapsed_ms(start));
        if (left_ms <= 0) {
            break;
        }
        const int ready = epoll_wait(epoll_fd, events, kEventBatch, static_cast<int>(left_ms));
        for (int e = 0; e < ready; ++e) {
            Client& client = all[events[e].data.u64];
            if (client.done) {
                continue;
            }
            if (!client.sent && (events[e].events & EPOLLOUT)) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0 || send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                                      static_cast<ssize_t>(request.size())) {
                    fail(client);
                    continue;
                }
                client.sent = true;
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.u64 = events[e].data.u64;
                epoll_ctl(epoll_fd, EPOLL_CTL_MOD, client.fd, &event);
                continue;
            }
            if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
                    if (got > 0) {
                        client.received.append(buffer, static_cast<std::size_t>(got));
                        continue;
                    }
                    const bool closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    if (reply_complete(client.received, body_bytes)) {
                        if (!reply_ok(client.received, page)) {
                            fail(client);
                            break;
                        }
                        client.finished_ms = elapsed_ms(start);
                        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, client.fd, nullptr);
                        close(client.fd);
                        client.done = true;
                        --pending;
                    } else if (closed) {
                        fail(client);
                    }
                    break;
                }
            }
        }
    }
    for (Client& client : all) {
        if (!client.done) {
            close(client.fd);
            ++failed; // still waiting when the time ran out
        }
    }

    std::vector<double> times;
    for (const Client& client : all) {
        if (client.done && client.finished_ms > 0) {
            times.push_back(client.finished_ms);
        }
    }
    std::sort(times.begin(), times.end());
    const double first = times.empty() ? 0 : times.front();
    const double median = times.empty() ? 0 : times[times.size() / 2];
    const double last = times.empty() ? 0 : times.back();
    std::printf("{\"clients\": %ld, \"ok\": %zu, \"failed\": %ld, \"first_ms\": %.3f, "
                "\"median_ms\": %.3f, \"last_ms\": %.3f}\n",
                clients, times.size(), failed, first, median, last);
    return 0;
}
