#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zorvik::httpd {

// A connection as its loop's table sees it.
class TrackedConnection
{
public:
    virtual ~TrackedConnection() = default;

    // Ends the connection: its deadline has passed.
    virtual void close_now() = 0;

    // The sweep tick at which the connection is closed unless it moves on.
    std::uint64_t deadline = 0;
    // Waiting for a request rather than answering one.
    bool awaiting_request = true;

    // The client address (IPv4, host order) it was admitted for.
    std::uint32_t address() const { return address_; }

private:
    friend class ConnectionRegistry;
    bool in_table_ = false;
    std::size_t slot_ = 0;
    std::uint32_t address_ = 0;
};

// The table of one event loop's connections: it ends those past their
// deadline and, once a quarter of it is taken, keeps each client address
// within its share (before, a few sockets of one PC still closing take what
// nobody else wants; after, whatever one address took first, five at their
// share leave the class a quarter at least, and three eighths once the
// first ones' deadlines have passed). A client the table has no room for
// is told to come back and closed at once; nothing is held or pushed out,
// so that the table's size, which the descriptor limit sets, is all the
// server ever keeps open. Used from the loop's own thread only: the kernel
// spreads each address's connections over the loops, and each loop counts
// its own.
class ConnectionRegistry
{
public:
    // One address may hold an eighth of the table: a school NAT with a whole
    // classroom behind it (30 PCs, six sockets a browser opens to one host)
    // fits many times over, as does a load test of 1000 connections, and
    // five PCs trying to shut the class out leave three eighths to the rest.
    static constexpr std::size_t kAddressShareDivisor = 8;
    // The part of the table anyone may take, whatever its address holds.
    static constexpr std::size_t kFreeForAllDivisor = 4;

    enum class Admission {
        Admitted,     // in the table
        AddressAtCap, // refused: its address holds its share, and a quarter is taken
        TableFull     // refused: no room left
    };

    explicit ConnectionRegistry(std::size_t capacity);
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    Admission admit(TrackedConnection& connection, std::uint32_t address);
    // A quarter or more is taken: admission now weighs what each address
    // holds, and a socket its client has closed counts until the loop's
    // reactor reports the close.
    bool crowded() const;

    // Leaves the table; nothing for a connection that was refused.
    void remove(TrackedConnection& connection);

    // Closes every connection whose deadline is at or before `now`.
    void sweep(std::uint64_t now);

private:
    const std::size_t capacity_;
    const std::size_t address_cap_;
    std::vector<TrackedConnection*> connections_;
    // How many each address has in the table.
    std::unordered_map<std::uint32_t, std::size_t> per_address_;
};

} // namespace zorvik::httpd
