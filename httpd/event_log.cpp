#include "event_log.h"

#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstring>
#include <optional>
#include <sys/resource.h>
#include <syslog.h>

namespace zorvik::httpd {

namespace {

constexpr int kFacility = LOG_DAEMON;

// Keys of the pairs remembered: the limit above, the address (or errno) below.
constexpr std::uint64_t kFaultKey = std::uint64_t{0xff} << 32;

std::uint64_t key_of(Limit limit, std::uint32_t low)
{
    return (static_cast<std::uint64_t>(limit) << 32) | low;
}

std::string address_text(std::uint32_t address)
{
    const in_addr network{htonl(address)};
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &network, text.data(), text.size());
    return text.data();
}

const char* what_limit_did(Limit limit)
{
    switch (limit) {
    case Limit::AddressCap:
        return "connection told to come back: the address holds as many connections as one "
               "address may";
    case Limit::TableFull:
        return "connection told to come back: the connection table is full";
    case Limit::HeadDeadline:
        return "connection closed: its request head did not come whole in time";
    case Limit::AnswerUnread:
        return "connection closed: its answer was not read in time";
    case Limit::HeadTooLarge:
        return "request refused with 431: its header fields are over the size limit";
    case Limit::TargetTooLong:
        return "request refused with 414: its target is over the length limit";
    case Limit::TurnedAway:
        return "connection told to come back: the server is out of file descriptors";
    case Limit::AcceptPaused:
        break;
    }
    return "connections not accepted for a moment";
}

std::string signal_name(int signal)
{
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "signal " + std::to_string(signal);
    }
}

} // namespace

EventLog::EventLog(std::string socket_path, Clock clock)
    : socket_(std::move(socket_path), "zorvik-httpd"), clock_(std::move(clock))
{
}

void EventLog::write(int priority, std::string_view text)
{
    if (is_open()) {
        socket_.send(kFacility | priority, text);
    }
}

void EventLog::started(unsigned int port, std::string_view document_root, unsigned int loops,
                       unsigned int connection_limit)
{
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    std::string text = "started: port " + std::to_string(port) + ", document root ";
    text.append(document_root);
    text += ", " + std::to_string(loops) + (loops == 1 ? " event loop" : " event loops") +
            ", up to " + std::to_string(connection_limit) + " connections, descriptor limit " +
            (descriptors.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                   : std::to_string(descriptors.rlim_cur));
    write(LOG_INFO, text);
}

void EventLog::stopped_by_signal(int signal)
{
    write(LOG_INFO, "stopped by " + signal_name(signal));
}

void EventLog::stopped_by_status_file(std::string_view path)
{
    std::string text = "stopped: ";
    text.append(path).append(" says \"0\"");
    write(LOG_INFO, text);
}

void EventLog::fault(std::string_view what)
{
    // The open check comes first because may_tell() records the key: a fault before open() would
    // otherwise use up the minute's line. All faults share one key, so a different fault within
    // that minute is dropped too.
    if (is_open() && may_tell(kFaultKey)) {
        write(LOG_ERR, what);
    }
}

void EventLog::page_fetched(std::uint32_t address)
{
    if (!is_open() || list_full_.load(std::memory_order_relaxed)) {
        return;
    }
    std::unique_lock<std::mutex> lock(listed_mutex_);
    if (listed_.count(address) != 0 || listed_.size() >= kMaxListedAddresses) {
        return;
    }
    listed_.insert(address);
    const bool now_full = listed_.size() >= kMaxListedAddresses;
    if (now_full) {
        list_full_.store(true, std::memory_order_relaxed);
    }
    lock.unlock();
    write(LOG_INFO, address_text(address) + " fetched the page");
    if (now_full) {
        write(LOG_NOTICE, std::to_string(kMaxListedAddresses) +
                              " addresses have fetched the page: further ones are not listed");
    }
}

void EventLog::request_refused(std::uint32_t address, Status status)
{
    if (status == Status::RequestHeaderFieldsTooLarge) {
        limit_hit(Limit::HeadTooLarge, address);
    } else if (status == Status::UriTooLong) {
        limit_hit(Limit::TargetTooLong, address);
    }
}

void EventLog::limit_hit(Limit limit, std::uint32_t address)
{
    if (is_open() && may_tell(key_of(limit, address))) {
        write(LOG_NOTICE, address_text(address) + ": " + what_limit_did(limit));
    }
}

void EventLog::accept_paused(int error)
{
    // The errno takes the address's place in the key, which gives each error its own quiet time:
    // EMFILE (24 on Linux) yields 0xb00000018.
    if (is_open() && may_tell(key_of(Limit::AcceptPaused, static_cast<std::uint32_t>(error)))) {
        write(LOG_WARNING,
              std::string(what_limit_did(Limit::AcceptPaused)) + ": " + std::strerror(error));
    }
}

bool EventLog::may_tell(std::uint64_t key)
{
    const auto now = clock_();
    std::unique_lock<std::mutex> lock(told_mutex_);
    const auto found = told_.find(key);
    if (found != told_.end()) {
        const bool quiet = now - found->second < kQuietTime;
        if (!quiet) {
            found->second = now;
        }
        return !quiet;
    }
    // Full: forget what is past its quiet time, at most once a second (the
    // scan is what a flood would otherwise pay on every event).
    if (told_.size() >= kMaxRememberedLimits &&
        (!last_forgetting_ || now - *last_forgetting_ >= std::chrono::seconds(1))) {
        last_forgetting_ = now;
        for (auto it = told_.begin(); it != told_.end();) {
            it = now - it->second >= kQuietTime ? told_.erase(it) : std::next(it);
        }
    }
    if (told_.size() < kMaxRememberedLimits) {
        told_.emplace(key, now);
        return true;
    }
    if (last_flood_line_ && now - *last_flood_line_ < kQuietTime) {
        return false;
    }
    last_flood_line_ = now;
    lock.unlock();
    write(LOG_WARNING, "limits hit by more than " + std::to_string(kMaxRememberedLimits) +
                           " addresses within a minute: not every one is listed");
    return false;
}

EventLog& event_log()
{
    // Built on the first call, once even if several threads make it together.
    static EventLog log;
    return log;
}

} // namespace zorvik::httpd
