#include "connection_registry.h"

#include "event_log.h"

#include <algorithm>

namespace zorvik::httpd {

ConnectionRegistry::ConnectionRegistry(std::size_t capacity, AddressQuota& quota)
    : capacity_(std::max<std::size_t>(capacity, 1)), quota_(quota)
{
    connections_.reserve(capacity_);
}

bool ConnectionRegistry::admit(TrackedConnection& connection, std::uint32_t address)
{
    if (!quota_.take(address)) {
        event_log().limit_hit(Limit::AddressCap, address);
        return false;
    }
    const auto found = holders_.find(address);
    const std::size_t holds = found == holders_.end() ? 0 : found->second.count;
    if (connections_.size() >= capacity_ && !make_room(holds)) {
        quota_.give_back(address);
        event_log().limit_hit(Limit::TableFull, address);
        return false;
    }
    Holder& holder = found == holders_.end() ? holders_[address] : found->second;
    connection.tracked_ = true;
    connection.address_ = address;
    connection.slot_ = connections_.size();
    connections_.push_back(&connection);
    connection.older_ = holder.newest;
    connection.newer_ = nullptr;
    if (holder.newest != nullptr) {
        holder.newest->newer_ = &connection;
    } else {
        holder.oldest = &connection;
    }
    holder.newest = &connection;
    ++holder.count;
    return true;
}

void ConnectionRegistry::remove(TrackedConnection& connection)
{
    if (!connection.tracked_) {
        return;
    }
    connection.tracked_ = false;
    // The last one takes the slot of the one removed.
    TrackedConnection* last = connections_.back();
    connections_[connection.slot_] = last;
    last->slot_ = connection.slot_;
    connections_.pop_back();

    const auto found = holders_.find(connection.address_);
    Holder& holder = found->second;
    (connection.older_ != nullptr ? connection.older_->newer_ : holder.oldest) = connection.newer_;
    (connection.newer_ != nullptr ? connection.newer_->older_ : holder.newest) = connection.older_;
    connection.older_ = connection.newer_ = nullptr;
    if (--holder.count == 0) {
        holders_.erase(found);
    }
    quota_.give_back(connection.address_);
}

bool ConnectionRegistry::make_room(std::size_t newcomer_holds)
{
    // Equal shares for the addresses that want the table: the newcomer may
    // take a slot of the address holding the most, as long as that one would
    // still hold more than the newcomer then (so two never take turns).
    const auto most =
        std::max_element(holders_.begin(), holders_.end(), [](const auto& a, const auto& b) {
            return a.second.count < b.second.count;
        });
    if (most == holders_.end() || most->second.count <= newcomer_holds + 1) {
        return false;
    }
    // Its oldest connection that waits for a request: one being answered
    // is doing what the table is for.
    for (TrackedConnection* candidate = most->second.oldest; candidate != nullptr;
         candidate = candidate->newer_) {
        if (candidate->awaiting_request) {
            event_log().limit_hit(Limit::Evicted, candidate->address_);
            remove(*candidate);
            candidate->close_now();
            return true;
        }
    }
    return false;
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
