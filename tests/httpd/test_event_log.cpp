// What the server tells the system log, read from a datagram socket of the
// test's own standing in for /dev/log: a limit's line at most once a minute
// per address, the bounded memory behind it and behind the list of addresses
// that fetched the page, and a log socket that is full, missing or replaced.

#include "event_log.h"
#include "syslog_socket.h"

#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zorvik::httpd;
using namespace std::chrono_literals;

namespace {

// A socket bound at `path`, as the log service binds /dev/log.
class LogReceiver
{
public:
    // Non-blocking, so that texts() comes back once the queue is empty instead of waiting for
    // another line.
    explicit LogReceiver(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The size plus one copies the terminating null as well. Nothing here checks the length,
        // so the path and its null must fit in sun_path, which is short (108 bytes on Linux).
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Binding creates the socket file and fails if anything is already at the path, so a
        // second receiver on one path needs the first one's file unlinked beforehand.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            qFatal("cannot bind %s: %s", path.c_str(), std::strerror(errno));
        }
    }
    LogReceiver(const LogReceiver&) = delete;
    LogReceiver& operator=(const LogReceiver&) = delete;
    // Closing leaves the socket file in place; it goes with the temporary directory or by an
    // explicit unlink.
    ~LogReceiver() { ::close(fd_); }

    // The texts after "TAG[PID]: " of the lines waiting.
    std::vector<std::string> texts()
    {
        std::vector<std::string> found;
        std::array<char, 4096> datagram{};
        ssize_t got = 0;
        // One recv takes one datagram, hence one line. With nothing queued it returns -1 and the
        // loop ends, so a second call to texts() gives only what came since the first.
        while ((got = ::recv(fd_, datagram.data(), datagram.size(), 0)) > 0) {
            const std::string line(datagram.data(), static_cast<std::size_t>(got));
            // The 3 is the length of "]: ", so "<30>Dec  9 03:04:05 zorvik-httpd[42]: text" gives
            // "text". The marker has to be in the line: the result of find is not checked.
            found.push_back(line.substr(line.find("]: ") + 3));
        }
        return found;
    }

private:
    int fd_;
};

// A clock the test moves by hand.
struct FakeClock
{
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    EventLog::Clock function()
    {
        // The function reads `now` through this object, so the clock must outlive the log it is
        // given to and must not move. The tests declare it before the log, which destroys it
        // after.
        return [this] { return now; };
    }
};

const char* const kCapLine =
    ": connection told to come back: the address holds as many connections as one address may";

std::string cap_line(const char* address)
{
    return std::string(address) + kCapLine;
}

} // namespace

class TestEventLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void datagram_data();
    void datagram();
    void nothing_is_written_before_the_log_is_opened();
    void a_limit_gets_a_line_per_address_and_minute();
    void a_flood_of_limits_gets_one_line_a_minute_beyond_the_pairs_remembered();
    void each_address_is_listed_once_whichever_thread_sees_it();
    void the_list_of_addresses_stops_at_its_bound_and_says_so();
    void a_full_log_socket_drops_lines_at_once();
    void a_log_service_started_again_gets_the_next_line();

private:
    // Replaced before each test, which removes the previous directory along with the socket file
    // left in it.
    std::unique_ptr<QTemporaryDir> dir_;
    std::string path_;
};

void TestEventLog::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->filePath("log").toStdString();
}

void TestEventLog::datagram_data()
{
    QTest::addColumn<int>("priority");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<QString>("expected");
    // As syslog(3) writes it: the day padded with a space, no year.
    QTest::newRow("one-digit day") << 30 << 11 << 9 << "<30>Dec  9 03:04:05 zorvik-httpd[42]: text";
    QTest::newRow("two-digit day, another priority")
        << 29 << 0 << 19 << "<29>Jan 19 03:04:05 zorvik-httpd[42]: text";
}

void TestEventLog::datagram()
{
    QFETCH(int, priority);
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(QString, expected);
    // The fields not set below stay zero; the year among them does not matter, as the line carries
    // none. Months count from 0, so 11 gives "Dec".
    tm local{};
    local.tm_mon = month;
    local.tm_mday = day;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    QCOMPARE(
        QString::fromStdString(SyslogSocket::datagram(priority, "zorvik-httpd", 42, local, "text")),
        expected);
}

void TestEventLog::nothing_is_written_before_the_log_is_opened()
{
    LogReceiver receiver(path_);
    EventLog log(path_);
    // Addresses are numbers in host order: 0x7f000002 is 127.0.0.2. The same two calls are made
    // again after open() and must then write, which shows that calls made earlier are not
    // remembered as already reported.
    log.page_fetched(0x7f000002);
    log.limit_hit(Limit::AddressCap, 0x7f000002);
    QCOMPARE(receiver.texts().size(), std::size_t{0});
    log.open();
    log.page_fetched(0x7f000002);
    log.limit_hit(Limit::AddressCap, 0x7f000002);
    QCOMPARE(receiver.texts(),
             (std::vector<std::string>{"127.0.0.2 fetched the page", cap_line("127.0.0.2")}));
}

void TestEventLog::a_limit_gets_a_line_per_address_and_minute()
{
    LogReceiver receiver(path_);
    FakeClock clock;
    EventLog log(path_, clock.function());
    log.open();
    log.limit_hit(Limit::AddressCap, 0x7f000002);
    log.limit_hit(Limit::AddressCap, 0x7f000002);
    log.limit_hit(Limit::AddressCap, 0x7f000003);
    log.limit_hit(Limit::TableFull, 0x7f000002);
    clock.now += EventLog::kQuietTime - 1s;
    log.limit_hit(Limit::AddressCap, 0x7f000002);
    QCOMPARE(receiver.texts(),
             (std::vector<std::string>{cap_line("127.0.0.2"), cap_line("127.0.0.3"),
                                       "127.0.0.2: connection told to come back: the "
                                       "connection table is full"}));
    clock.now += 1s;
    log.limit_hit(Limit::AddressCap, 0x7f000002);
    log.limit_hit(Limit::AddressCap, 0x7f000002);
    QCOMPARE(receiver.texts(), std::vector<std::string>{cap_line("127.0.0.2")});
    // Hit on and on, nothing else between: a line each minute.
    for (int second = 1; second <= 2 * 60; ++second) {
        clock.now += 1s;
        log.limit_hit(Limit::AddressCap, 0x7f000002);
    }
    QCOMPARE(receiver.texts(),
             (std::vector<std::string>{cap_line("127.0.0.2"), cap_line("127.0.0.2")}));
}

void TestEventLog::a_flood_of_limits_gets_one_line_a_minute_beyond_the_pairs_remembered()
{
    LogReceiver receiver(path_);
    FakeClock clock;
    EventLog log(path_, clock.function());
    log.open();
    const std::uint32_t first = 0x0a000000;
    std::size_t lines = 0;
    for (std::uint32_t i = 0; i < EventLog::kMaxRememberedLimits + 100; ++i) {
        log.limit_hit(Limit::HeadDeadline, first + i);
        // The test's socket holds a few lines only: read as it goes.
        lines += receiver.texts().size();
    }
    // The clock has stood still: one line for each pair remembered, and a single line for the 100
    // hits beyond them.
    QCOMPARE(lines, EventLog::kMaxRememberedLimits + 1);
    clock.now += 30s;
    // An address not seen before, yet silent: the table is still full and the one line allowed
    // beyond it was written 30 seconds ago.
    log.limit_hit(Limit::HeadDeadline, first + EventLog::kMaxRememberedLimits + 200);
    QCOMPARE(receiver.texts().size(), std::size_t{0});
    // A minute on, the pairs remembered are forgotten: room again.
    clock.now += 30s;
    log.limit_hit(Limit::HeadDeadline, first + EventLog::kMaxRememberedLimits + 300);
    QCOMPARE(receiver.texts(),
             std::vector<std::string>{
                 "10.0.5.44: connection closed: its request head did not come whole in time"});
}

void TestEventLog::each_address_is_listed_once_whichever_thread_sees_it()
{
    LogReceiver receiver(path_);
    EventLog log(path_);
    log.open();
    constexpr int kThreads = 4;
    constexpr std::uint32_t kAddresses = 8;
    std::vector<std::string> texts;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log] {
            for (int round = 0; round < 1000; ++round) {
                // Each thread passes each of the 8 addresses 125 times, so 4000 calls must come to
                // 8 lines.
                log.page_fetched(0x7f000001 + static_cast<std::uint32_t>(round) % kAddresses);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Nothing reads while the threads run, so the socket's queue has to hold all the lines; more
    // addresses could fill it and lose some.
    texts = receiver.texts();
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected;
    for (std::uint32_t n = 1; n <= kAddresses; ++n) {
        expected.push_back("127.0.0." + std::to_string(n) + " fetched the page");
    }
    QCOMPARE(texts, expected);
    // A log of its own on the same threads starts its list afresh.
    EventLog second(path_);
    second.open();
    second.page_fetched(0x7f000001);
    QCOMPARE(receiver.texts(), std::vector<std::string>{"127.0.0.1 fetched the page"});
}

void TestEventLog::the_list_of_addresses_stops_at_its_bound_and_says_so()
{
    LogReceiver receiver(path_);
    EventLog log(path_);
    log.open();
    const std::uint32_t first = 0x0a000000;
    std::vector<std::string> texts;
    for (std::uint32_t i = 0; i < EventLog::kMaxListedAddresses + 50; ++i) {
        log.page_fetched(first + i);
        for (std::string& text : receiver.texts()) {
            texts.push_back(std::move(text));
        }
    }
    QCOMPARE(texts.size(), EventLog::kMaxListedAddresses + 1);
    QCOMPARE(texts.front(), std::string("10.0.0.0 fetched the page"));
    // The last address listed: 15 * 256 + 255 = 4095 past the first, so the text holds for a
    // kMaxListedAddresses of 4096.
    QCOMPARE(texts[EventLog::kMaxListedAddresses - 1], std::string("10.0.15.255 fetched the page"));
    QCOMPARE(texts.back(), std::to_string(EventLog::kMaxListedAddresses) +
                               " addresses have fetched the page: further ones are not listed");
    // Those listed stay listed.
    log.page_fetched(first);
    QCOMPARE(receiver.texts().size(), std::size_t{0});
}

void TestEventLog::a_full_log_socket_drops_lines_at_once()
{
    LogReceiver receiver(path_);
    SyslogSocket socket(path_, "zorvik-httpd");
    int sent = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        sent += socket.send(30, "line " + std::to_string(i)) ? 1 : 0;
    }
    // Nothing is read during the loop, so a send that waited for room would hang here or overrun
    // the second.
    QVERIFY(std::chrono::steady_clock::now() - began < 1s);
    const std::vector<std::string> texts = receiver.texts();
    // Both bounds matter: with no line sent, or with all 1000 sent, the socket would never have
    // gone from having room to being full.
    QVERIFY2(sent > 0 && sent < 1000, std::to_string(sent).c_str());
    // What send() returns must agree with what arrived: true for a line delivered, false for one
    // dropped.
    QCOMPARE(texts.size(), static_cast<std::size_t>(sent));
    QCOMPARE(texts.front(), std::string("line 0"));
    // Room again: the next line goes.
    QVERIFY(socket.send(30, "after"));
    QCOMPARE(receiver.texts(), std::vector<std::string>{"after"});
}

void TestEventLog::a_log_service_started_again_gets_the_next_line()
{
    SyslogSocket socket(path_, "zorvik-httpd");
    // With no socket at the path the send fails, but the object stays usable and finds the
    // receiver bound later.
    QVERIFY(!socket.send(30, "before any"));
    {
        LogReceiver first(path_);
        QVERIFY(socket.send(30, "to the first"));
        QCOMPARE(first.texts(), std::vector<std::string>{"to the first"});
    }
    // The first receiver is closed but its file remains, and the second could not bind over it.
    QVERIFY(::unlink(path_.c_str()) == 0);
    LogReceiver second(path_);
    // The very first send after the change must arrive, though the socket last wrote to a receiver
    // that is gone: no line may be spent on noticing.
    QVERIFY(socket.send(30, "to the second"));
    QCOMPARE(second.texts(), std::vector<std::string>{"to the second"});
}

QTEST_GUILESS_MAIN(TestEventLog)
#include "test_event_log.moc"
