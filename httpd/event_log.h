#pragma once

#include "status.h"
#include "syslog_socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zorvik::httpd {

// A limit of the server that refused, ended or turned away a connection.
enum class Limit {
    AddressCap,    // told to come back: its address holds as many connections as one may
    TableFull,     // told to come back: the table is full
    HeadDeadline,  // closed: its request head did not come whole in time
    AnswerUnread,  // closed: its answer was not read in time
    HeadTooLarge,  // refused with 431
    TargetTooLong, // refused with 414
    TurnedAway,    // answered 503 and closed at once: no descriptor left to serve it
    AcceptPaused,  // no connection accepted for a while: out of descriptors or memory
};

// What the server tells the administrator through the system log: its start
// and its end, the first fetch of the page from each client address, the
// limits that acted on connections (at most one line per limit and address a
// minute), its faults. Never a line per request: a connection tells it of
// the page once (see Session), and a limit only for a connection it turns
// away or ends; each takes a lock and a lookup. Shared by the loops' threads.
class EventLog
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Addresses listed as having fetched the page. Far more PCs than reach
    // one teacher's PC, and a bound on what a flood of addresses costs (a
    // local account has all of 127/8): some 200 KiB per set at most.
    static constexpr std::size_t kMaxListedAddresses = 4096;
    // A limit hit again by the same address within this time gets no new line.
    static constexpr std::chrono::seconds kQuietTime{60};
    // Limit and address pairs remembered for kQuietTime; more within a
    // minute is a flood, of which one line says so.
    static constexpr std::size_t kMaxRememberedLimits = 1024;

    // Writes to the system log socket at `socket_path` once opened.
    explicit EventLog(std::string socket_path = "/dev/log",
                      Clock clock = std::chrono::steady_clock::now);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Until then, as before openlog(3), nothing is written: the tests of the
    // server's parts stay out of the machine's log.
    void open() { open_.store(true, std::memory_order_release); }

    void started(unsigned int port, std::string_view document_root, unsigned int loops,
                 unsigned int connection_limit);
    void stopped_by_signal(int signal);
    void stopped_by_status_file(std::string_view path);
    // A fault the server reports on standard error too; at most one a minute.
    void fault(std::string_view what);

    // A GET of the page answered with 200 to `address` (IPv4, host order):
    // listed the first time since the server started.
    void page_fetched(std::uint32_t address);
    // A request refused with `status`: logged where a size limit refused it.
    void request_refused(std::uint32_t address, Status status);
    void limit_hit(Limit limit, std::uint32_t address);
    // accept(2) failed with `error` (errno) and accepting pauses.
    void accept_paused(int error);

private:
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    void write(int priority, std::string_view text);
    // Whether the pair (`key`) may have a line now; remembers it if so.
    bool may_tell(std::uint64_t key);

    SyslogSocket socket_;
    const Clock clock_;
    std::atomic<bool> open_{false};
    std::atomic<bool> list_full_{false};
    std::mutex listed_mutex_;
    std::unordered_set<std::uint32_t> listed_;
    std::mutex told_mutex_;
    std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> told_;
    std::optional<std::chrono::steady_clock::time_point> last_flood_line_;
    std::optional<std::chrono::steady_clock::time_point> last_forgetting_;
};

// The server's own log, tagged "zorvik-httpd".
EventLog& event_log();

} // namespace zorvik::httpd
