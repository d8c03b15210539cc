#pragma once

#include "address_quota.h"
#include "open_connections.h"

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

    // Ends the connection: its deadline has passed, or its slot (or the
    // descriptor it is held with) goes to another client.
    virtual void close_now() = 0;
    // A held connection's address has room again: it is in the table now and
    // may start reading.
    virtual void resume() = 0;

    // The sweep tick at which the connection is closed unless it moves on.
    std::uint64_t deadline = 0;
    // Waiting for a request rather than answering one: it may give its slot up.
    bool awaiting_request = true;

    // The client address (IPv4, host order) it was admitted for.
    std::uint32_t address() const { return address_; }

private:
    friend class ConnectionRegistry;
    enum class Place { Outside, Table, Held };
    Place place_ = Place::Outside;
    std::size_t slot_ = 0;
    std::uint32_t address_ = 0;
    // The connections of the same address in the same place, oldest first.
    TrackedConnection* older_ = nullptr;
    TrackedConnection* newer_ = nullptr;
    // All held connections of the table, oldest first.
    TrackedConnection* held_older_ = nullptr;
    TrackedConnection* held_newer_ = nullptr;
};

// The table of one event loop's connections: it ends those past their
// deadline, keeps each client address within its quota, and makes room in
// a full table for an address that holds fewer than the one holding the
// most. A connection beyond its address's quota is held unread, not closed:
// closed at once, it would be opened again at once, thousands of times a
// second, and the other clients' connections would queue behind it. It
// takes its address's next free slot, oldest first, or is closed at its
// deadline. The held share the server's descriptors with the tables, which
// come first. Used from the loop's own thread only (the quota and the count
// of open connections are the server's).
class ConnectionRegistry
{
public:
    enum class Admission {
        Admitted, // in the table
        Held,     // kept unread until its address has room or its deadline passes
        Refused   // to be closed at once
    };

    // `capacity`: connections in the table; `open`: what the whole server
    // keeps open, held ones included, and may.
    ConnectionRegistry(std::size_t capacity, AddressQuota& quota, OpenConnections& open);
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Takes the connection into the table; or holds it, when its address
    // holds its cap already and the loop has a descriptor to spare; or
    // refuses it: the table is full and nobody in it holds more than the
    // newcomer would, or no descriptor is left to hold it with.
    Admission admit(TrackedConnection& connection, std::uint32_t address);
    // Leaves the table or the hold; nothing for a connection that was
    // refused or evicted. A slot it gives back goes to the oldest connection
    // of its address that is held.
    void remove(TrackedConnection& connection);

    // Closes every connection, held or not, whose deadline is at or before `now`.
    void sweep(std::uint64_t now);

private:
    struct Chain
    {
        std::size_t count = 0;
        TrackedConnection* oldest = nullptr;
        TrackedConnection* newest = nullptr;
    };
    using Chains = std::unordered_map<std::uint32_t, Chain>;
    using Link = TrackedConnection* TrackedConnection::*;

    static void append(Chain& chain, TrackedConnection& connection, Link older, Link newer);
    static void unlink(Chain& chain, TrackedConnection& connection, Link older, Link newer);

    void enter_table(TrackedConnection& connection, std::uint32_t address);
    void hold(TrackedConnection& connection, std::uint32_t address);
    void leave_table(TrackedConnection& connection);
    void leave_hold(TrackedConnection& connection);
    bool make_room(std::size_t newcomer_holds);
    void resume_held(std::uint32_t address);

    const std::size_t capacity_;
    AddressQuota& quota_;
    OpenConnections& open_;
    std::vector<TrackedConnection*> connections_;
    Chains holders_;
    // Held connections by address, and all of them in the order they came.
    Chains waiting_;
    Chain held_;
};

} // namespace zorvik::httpd
