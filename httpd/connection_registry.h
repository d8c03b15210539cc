#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik::httpd {

// A connection as its loop's idle sweep sees it.
class TrackedConnection
{
public:
    virtual ~TrackedConnection() = default;

    // Ends the connection; called by the sweep once its deadline has passed.
    virtual void close_for_idleness() = 0;

    // The sweep tick at which the connection is closed unless it moves on.
    std::uint64_t deadline = 0;

private:
    friend class ConnectionRegistry;
    std::size_t slot_ = 0;
};

// The connections of one event loop, so that a sweep can end the idle ones.
// Used from the loop's own thread only.
class ConnectionRegistry
{
public:
    void add(TrackedConnection& connection);
    void remove(const TrackedConnection& connection);

    // Closes every connection whose deadline is at or before `now`.
    void sweep(std::uint64_t now);

    std::size_t size() const { return connections_.size(); }

private:
    std::vector<TrackedConnection*> connections_;
};

} // namespace zorvik::httpd
