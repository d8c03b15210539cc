// The listening group: all of it or nothing, never shared with a socket
// that held the port before, and formed once a racer that held it for an
// instant lets go. Runs in the sandbox, which has a network of its own.

#include "listen_socket.h"

#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace zorvik::httpd;

namespace {

constexpr std::uint16_t kPort = 8000;
constexpr unsigned int kLoops = 4;

// How another program might hold the port.
enum class Holder { PlainListener, ReusePortListener, ReusePortBoundOnly, ServerClaim };

UniqueFd hold_port(Holder holder)
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (holder == Holder::ReusePortListener || holder == Holder::ReusePortBoundOnly) {
        ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (holder == Holder::ServerClaim) {
        ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(kPort);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    if (holder != Holder::ReusePortBoundOnly && ::listen(socket_fd.get(), 16) != 0) {
        return {};
    }
    // What a second zorvik-httpd finds while the first is forming its group:
    // the claim listens, then takes SO_REUSEPORT for the others to join.
    if (holder == Holder::ServerClaim &&
        ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return {};
    }
    return socket_fd;
}

int option(int fd, int name, int level = SOL_SOCKET)
{
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

// What a client sends first: the group's sockets hand a connection to
// accept only once bytes of its request have come.
constexpr char kFirstByte = 'G';

enum class Client { Asking, Silent };

UniqueFd connect_to_port(Client client_kind = Client::Asking)
{
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(kPort);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    if (client_kind == Client::Asking && ::send(client.get(), &kFirstByte, 1, 0) != 1) {
        return {};
    }
    return client;
}

// Waits up to 5 s for a connection on `socket_fd` and accepts it.
UniqueFd accept_waiting(int socket_fd)
{
    pollfd ready = {socket_fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) {
        return {};
    }
    return UniqueFd(::accept4(socket_fd, nullptr, nullptr, SOCK_NONBLOCK));
}

std::uint16_t bound_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

Q_DECLARE_METATYPE(Holder)

class ListenSocketsTest : public QObject
{
    Q_OBJECT

private slots:
    void forms_the_whole_group_on_a_free_port();
    void spreads_connections_over_every_socket();
    void accepted_sockets_have_no_nagle_delay();
    void hands_a_connection_over_once_its_request_comes();
    void refuses_a_port_held_already_data();
    void refuses_a_port_held_already();
    void takes_the_port_a_racer_lets_go_at_once();
};

void ListenSocketsTest::forms_the_whole_group_on_a_free_port()
{
    for (int round = 0; round < 2; ++round) { // and again once the first is gone
        const auto group = open_listen_sockets(kPort, kLoops);
        QVERIFY(group.has_value());
        QCOMPARE(group.value().sockets.size(), std::size_t(kLoops));
        for (const UniqueFd& socket_fd : group.value().sockets) {
            QCOMPARE(option(socket_fd.get(), SO_ACCEPTCONN), 1);
            QCOMPARE(option(socket_fd.get(), SO_REUSEPORT), 1);
            QCOMPARE(bound_port(socket_fd.get()), kPort);
        }
    }
}

void ListenSocketsTest::spreads_connections_over_every_socket()
{
    // The first socket, the claim, joined the group once it listened: the
    // kernel hands connections to it as to every other.
    const auto group = open_listen_sockets(kPort, kLoops);
    QVERIFY(group.has_value());
    std::vector<UniqueFd> clients;
    for (unsigned int i = 0; i < 16 * kLoops; ++i) {
        clients.push_back(connect_to_port());
        QVERIFY(clients.back().valid());
    }
    std::vector<UniqueFd> accepted;
    std::vector<std::size_t> taken(kLoops, 0);
    std::vector<pollfd> sockets;
    for (const UniqueFd& socket_fd : group.value().sockets) {
        sockets.push_back({socket_fd.get(), POLLIN, 0});
    }
    // Each is handed over once its first byte is in: awaited, not assumed.
    while (accepted.size() < clients.size() && ::poll(sockets.data(), sockets.size(), 5000) > 0) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            UniqueFd connection(::accept4(sockets[i].fd, nullptr, nullptr, SOCK_NONBLOCK));
            if (connection.valid()) {
                accepted.push_back(std::move(connection));
                ++taken[i];
            }
        }
    }
    // The clients close first, so that the TIME_WAITs are theirs, not the port's.
    clients.clear();
    for (const UniqueFd& connection : accepted) {
        pollfd end_of_client = {connection.get(), POLLIN, 0};
        ::poll(&end_of_client, 1, 5000);
    }
    QCOMPARE(accepted.size(), std::size_t(16 * kLoops));
    QVERIFY2(std::count(taken.begin(), taken.end(), 0) == 0,
             "a socket of the group got no connection");
}

void ListenSocketsTest::accepted_sockets_have_no_nagle_delay()
{
    // Set once on the listening sockets, so that no accepted one needs a call.
    const auto group = open_listen_sockets(kPort, kLoops);
    QVERIFY(group.has_value());
    UniqueFd client = connect_to_port();
    QVERIFY(client.valid());
    // The kernel picked one socket of the group for the connection.
    std::vector<pollfd> sockets;
    for (const UniqueFd& socket_fd : group.value().sockets) {
        sockets.push_back({socket_fd.get(), POLLIN, 0});
    }
    QCOMPARE(::poll(sockets.data(), sockets.size(), 5000), 1);
    UniqueFd accepted;
    for (const pollfd& socket_fd : sockets) {
        if (!accepted.valid() && socket_fd.revents != 0) {
            accepted.reset(::accept4(socket_fd.fd, nullptr, nullptr, SOCK_NONBLOCK));
        }
    }
    QVERIFY(accepted.valid());
    const int no_delay = option(accepted.get(), TCP_NODELAY, IPPROTO_TCP);
    // The client closes first, so that the TIME_WAIT is its and not the port's.
    client.reset();
    pollfd end_of_client = {accepted.get(), POLLIN, 0};
    char byte = 0;
    QCOMPARE(::recv(accepted.get(), &byte, 1, 0), ssize_t(1));
    QCOMPARE(::poll(&end_of_client, 1, 5000), 1);
    QCOMPARE(::recv(accepted.get(), &byte, 1, 0), ssize_t(0));
    QCOMPARE(no_delay, 1);
}

void ListenSocketsTest::hands_a_connection_over_once_its_request_comes()
{
    // One socket, so that both clients come to it.
    const auto group = open_listen_sockets(kPort, 1);
    QVERIFY(group.has_value());
    const int listening = group.value().sockets.front().get();
    QVERIFY(option(listening, TCP_DEFER_ACCEPT, IPPROTO_TCP) > 0);
    UniqueFd silent = connect_to_port(Client::Silent);
    QVERIFY(silent.valid());
    // The one that asks, connected after it, is handed over; by then the
    // silent one's handshake is long done, and it is not.
    UniqueFd asking = connect_to_port(Client::Asking);
    QVERIFY(asking.valid());
    UniqueFd first = accept_waiting(listening);
    QVERIFY(first.valid());
    char byte = 0;
    QCOMPARE(::recv(first.get(), &byte, 1, 0), ssize_t(1));
    QCOMPARE(byte, kFirstByte);
    pollfd more = {listening, POLLIN, 0};
    QCOMPARE(::poll(&more, 1, 0), 0);
    // Its first byte hands the silent one over too.
    QCOMPARE(::send(silent.get(), &kFirstByte, 1, 0), ssize_t(1));
    UniqueFd second = accept_waiting(listening);
    QVERIFY(second.valid());
    QCOMPARE(::recv(second.get(), &byte, 1, 0), ssize_t(1));
    // The clients close first, so that the TIME_WAITs are theirs.
    silent.reset();
    asking.reset();
    for (const UniqueFd* connection : {&first, &second}) {
        pollfd end_of_client = {connection->get(), POLLIN, 0};
        QCOMPARE(::poll(&end_of_client, 1, 5000), 1);
    }
}

void ListenSocketsTest::refuses_a_port_held_already_data()
{
    QTest::addColumn<Holder>("holder");
    QTest::newRow("a plain listener") << Holder::PlainListener;
    QTest::newRow("a listener of this user with SO_REUSEPORT") << Holder::ReusePortListener;
    QTest::newRow("a socket of this user with SO_REUSEPORT, bound only")
        << Holder::ReusePortBoundOnly;
    QTest::newRow("another server forming its group") << Holder::ServerClaim;
}

void ListenSocketsTest::refuses_a_port_held_already()
{
    QFETCH(Holder, holder);
    UniqueFd held = hold_port(holder);
    QVERIFY(held.valid());
    const auto group = open_listen_sockets(kPort, kLoops);
    QVERIFY(!group.has_value());
    QCOMPARE(group.error(), EADDRINUSE);
    // Nothing of the refused group is left on the port: a plain listener
    // binds once the holder is gone.
    held.reset();
    QVERIFY(hold_port(Holder::PlainListener).valid());
}

void ListenSocketsTest::takes_the_port_a_racer_lets_go_at_once()
{
    // Two servers started at the same moment can both be refused for an
    // instant, each listening beside the other's claim; each gives up and
    // closes within microseconds. Stood in for here by a claim that the
    // test closes soon after the server's first try, deterministically:
    // the server tries again and forms its whole group.
    UniqueFd racer = hold_port(Holder::ServerClaim);
    QVERIFY(racer.valid());
    std::thread letting_go([&racer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        racer.reset();
    });
    const auto group = open_listen_sockets(kPort, kLoops);
    letting_go.join();
    QVERIFY2(group.has_value(), "refused for good by a racer that let go at once");
    QCOMPARE(group.value().sockets.size(), std::size_t(kLoops));
}

QTEST_APPLESS_MAIN(ListenSocketsTest)
#include "test_listen_sockets.moc"
