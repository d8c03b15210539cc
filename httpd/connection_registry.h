#pragma once

#include "address_quota.h"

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

    // Ends the connection: its deadline has passed, or its slot goes to a
    // client that holds fewer.
    virtual void close_now() = 0;

    // The sweep tick at which the connection is closed unless it moves on.
    std::uint64_t deadline = 0;
    // Waiting for a request rather than answering one: it may give its slot up.
    bool awaiting_request = true;

    // The client address (IPv4, host order) it was admitted for.
    std::uint32_t address() const { return address_; }

private:
    friend class ConnectionRegistry;
    bool tracked_ = false;
    std::size_t slot_ = 0;
    std::uint32_t address_ = 0;
    // The connections of the same address, oldest first.
    TrackedConnection* older_ = nullptr;
    TrackedConnection* newer_ = nullptr;
};

// The table of one event loop's connections: it ends those past their
// deadline, keeps each client address within its quota, and makes room in
// a full table for an address that holds fewer than the one holding the
// most. Used from the loop's own thread only (the quota is shared).
class ConnectionRegistry
{
public:
    ConnectionRegistry(std::size_t capacity, AddressQuota& quota);

    // Takes the connection into the table, or refuses it (false): its
    // address holds its cap already, or the table is full and nobody in it
    // holds more than the newcomer would.
    bool admit(TrackedConnection& connection, std::uint32_t address);
    // Leaves the table; nothing for a connection that was refused or evicted.
    void remove(TrackedConnection& connection);

    // Closes every connection whose deadline is at or before `now`.
    void sweep(std::uint64_t now);

private:
    struct Holder
    {
        std::size_t count = 0;
        TrackedConnection* oldest = nullptr;
        TrackedConnection* newest = nullptr;
    };

    bool make_room(std::size_t newcomer_holds);

    const std::size_t capacity_;
    AddressQuota& quota_;
    std::vector<TrackedConnection*> connections_;
    std::unordered_map<std::uint32_t, Holder> holders_;
};

} // namespace zorvik::httpd
