#include "connection_registry.h"

namespace zorvik::httpd {

void ConnectionRegistry::add(TrackedConnection& connection)
{
    connection.slot_ = connections_.size();
    connections_.push_back(&connection);
}

void ConnectionRegistry::remove(const TrackedConnection& connection)
{
    // The last one takes the slot of the one removed.
    TrackedConnection* last = connections_.back();
    connections_[connection.slot_] = last;
    last->slot_ = connection.slot_;
    connections_.pop_back();
}

void ConnectionRegistry::sweep(std::uint64_t now)
{
    // Closing only cancels the connection's operations; it leaves the
    // registry later, from its own handler, so the slots stay put meanwhile.
    for (TrackedConnection* connection : connections_) {
        if (connection->deadline <= now) {
            connection->close_for_idleness();
        }
    }
}

} // namespace zorvik::httpd
