#include "connection_registry.h"

#include <algorithm>

namespace zorvik::httpd {

ConnectionRegistry::ConnectionRegistry(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      address_cap_(std::max<std::size_t>(capacity_ / kAddressShareDivisor, 1))
{
    connections_.reserve(capacity_);
}

ConnectionRegistry::Admission ConnectionRegistry::admit(TrackedConnection& connection,
                                                        std::uint32_t address)
{
    if (connections_.size() >= capacity_) {
        return Admission::TableFull;
    }
    std::size_t& count = per_address_[address];
    if (count >= address_cap_ && crowded()) {
        return Admission::AddressAtCap;
    }
    ++count;
    connection.in_table_ = true;
    connection.address_ = address;
    connection.slot_ = connections_.size();
    connections_.push_back(&connection);
    return Admission::Admitted;
}

bool ConnectionRegistry::crowded() const
{
    return connections_.size() >= capacity_ / kFreeForAllDivisor;
}

void ConnectionRegistry::remove(TrackedConnection& connection)
{
    if (!connection.in_table_) {
        return;
    }
    connection.in_table_ = false;
    // The last one takes the slot of the one removed.
    TrackedConnection* last = connections_.back();
    connections_[connection.slot_] = last;
    last->slot_ = connection.slot_;
    connections_.pop_back();
    const auto found = per_address_.find(connection.address_);
    if (found != per_address_.end() && --found->second == 0) {
        per_address_.erase(found);
    }
}

void ConnectionRegistry::sweep(std::uint64_t now)
{
    // Closing only cancels the connection's operations; it leaves the
    // table later, from its own handler, so the slots stay put meanwhile.
    for (TrackedConnection* connection : connections_) {
        if (connection->deadline <= now) {
            connection->close_now();
        }
    }
}

} // namespace zorvik::httpd
