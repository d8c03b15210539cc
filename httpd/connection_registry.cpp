/*
 * Decides whether a new connection enters the table, waits in the hold or is refused, and moves
 * held ones into the table as slots and quota come free. Each table entry owns one unit of its
 * address's quota, a held connection owns none, and open_ counts both. The older_/newer_ links
 * chain a connection by address, under holders_ in the table or waiting_ in the hold, so it can be
 * in only one of them; held_ chains all held ones through a second pair of links. The place_ of a
 * connection tells remove() which of these to undo.
 */
#include "connection_registry.h"

#include "event_log.h"

#include <algorithm>

namespace zorvik::httpd {

ConnectionRegistry::ConnectionRegistry(std::size_t capacity, AddressQuota& quota,
                                       OpenConnections& open)
    : capacity_(std::max<std::size_t>(capacity, 1)), quota_(quota), open_(open)
{
    // Entries are added only while the size is below capacity_, so the vector never reallocates
    // after this.
    connections_.reserve(capacity_);
}

ConnectionRegistry::Admission ConnectionRegistry::admit(TrackedConnection& connection,
                                                        std::uint32_t address)
{
    // A unit taken here stays with the connection while it is in the table; the refusal for a full
    // table below has to give it back.
    if (!quota_.take(address)) {
        if (open_.full()) {
            event_log().limit_hit(Limit::NoHoldLeft, address);
            return Admission::Refused;
        }
        event_log().limit_hit(Limit::AddressCap, address);
        hold(connection, address);
        return Admission::Held;
    }
    const auto found = holders_.find(address);
    // Counts this table only, whereas the quota may also count connections of the address
    // elsewhere.
    const std::size_t holds = found == holders_.end() ? 0 : found->second.count;
    if (connections_.size() >= capacity_ && !make_room(holds)) {
        quota_.give_back(address);
        event_log().limit_hit(Limit::TableFull, address);
        return Admission::Refused;
    }
    if (open_.full() && held_.oldest != nullptr) {
        // The table comes first: the longest held here gives its descriptor up.
        TrackedConnection* oldest = held_.oldest;
        event_log().limit_hit(Limit::HoldDisplaced, oldest->address_);
        // Unlinked before it is closed, so a later remove() finds it Outside and does nothing.
        leave_hold(*oldest);
        oldest->close_now();
    }
    enter_table(connection, address);
    return Admission::Admitted;
}

void ConnectionRegistry::remove(TrackedConnection& connection)
{
    switch (connection.place_) {
    case TrackedConnection::Place::Outside:
        return;
    case TrackedConnection::Place::Held:
        leave_hold(connection);
        return;
    case TrackedConnection::Place::Table:
        break;
    }
    const std::uint32_t address = connection.address_;
    leave_table(connection);
    // The unit goes back before resume_held(), which needs it to admit the longest waiting
    // connection of the same address.
    quota_.give_back(address);
    resume_held(address);
}

void ConnectionRegistry::enter_table(TrackedConnection& connection, std::uint32_t address)
{
    Chain& holder = holders_[address];
    connection.place_ = TrackedConnection::Place::Table;
    connection.address_ = address;
    connection.slot_ = connections_.size();
    connections_.push_back(&connection);
    open_.opened();
    append(holder, connection, &TrackedConnection::older_, &TrackedConnection::newer_);
}

void ConnectionRegistry::leave_table(TrackedConnection& connection)
{
    connection.place_ = TrackedConnection::Place::Outside;
    // The last one takes the slot of the one removed.
    TrackedConnection* last = connections_.back();
    // Removing B from [A, B, C, D] gives [A, D, C], with D's slot now 1. If the connection is
    // itself the last, these assignments change nothing.
    connections_[connection.slot_] = last;
    last->slot_ = connection.slot_;
    connections_.pop_back();
    open_.closed();

    const auto found = holders_.find(connection.address_);
    unlink(found->second, connection, &TrackedConnection::older_, &TrackedConnection::newer_);
    if (found->second.count == 0) {
        holders_.erase(found);
    }
}

void ConnectionRegistry::hold(TrackedConnection& connection, std::uint32_t address)
{
    connection.place_ = TrackedConnection::Place::Held;
    connection.address_ = address;
    open_.opened();
    append(waiting_[address], connection, &TrackedConnection::older_, &TrackedConnection::newer_);
    append(held_, connection, &TrackedConnection::held_older_, &TrackedConnection::held_newer_);
}

void ConnectionRegistry::leave_hold(TrackedConnection& connection)
{
    connection.place_ = TrackedConnection::Place::Outside;
    const auto found = waiting_.find(connection.address_);
    unlink(found->second, connection, &TrackedConnection::older_, &TrackedConnection::newer_);
    // Empty chains are erased, so an address found in waiting_ has an oldest connection, which
    // resume_held() dereferences unchecked.
    if (found->second.count == 0) {
        waiting_.erase(found);
    }
    unlink(held_, connection, &TrackedConnection::held_older_, &TrackedConnection::held_newer_);
    open_.closed();
}

// The quota is asked last, so a unit is taken only when a connection is waiting and a slot is
// free; asked earlier, it could be taken with no one to use it. The chain is looked up again each
// round because leave_hold() may have erased it.
void ConnectionRegistry::resume_held(std::uint32_t address)
{
    // Only into a free slot: a held connection makes nobody else's room.
    for (auto found = waiting_.find(address);
         found != waiting_.end() && connections_.size() < capacity_ && quota_.take(address);
         found = waiting_.find(address)) {
        TrackedConnection& next = *found->second.oldest;
        // The hold must be left first, since both places use the same address links. The open
        // count drops and rises by one, so no descriptor limit needs checking.
        leave_hold(next);
        enter_table(next, address);
        next.resume();
    }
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
    // With 3 held by the newcomer and 5 by the top address, an eviction leaves 4 and 4. With 3 and
    // 4 it would only swap the two, so it is refused.
    if (most == holders_.end() || most->second.count <= newcomer_holds + 1) {
        return false;
    }
    // Its oldest connection that waits for a request: one being answered
    // is doing what the table is for.
    for (TrackedConnection* candidate = most->second.oldest; candidate != nullptr;
         candidate = candidate->newer_) {
        if (candidate->awaiting_request) {
            const std::uint32_t address = candidate->address_;
            event_log().limit_hit(Limit::Evicted, address);
            // Done here rather than through remove(), which would resume a held connection of the
            // evicted address into the slot meant for the newcomer.
            leave_table(*candidate);
            quota_.give_back(address);
            candidate->close_now();
            return true;
        }
    }
    // Every connection of the top address is busy; no other address is tried, and the newcomer is
    // refused.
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
    for (TrackedConnection* held = held_.oldest; held != nullptr;) {
        // Read before leave_hold(), which clears the links.
        TrackedConnection* next = held->held_newer_;
        if (held->deadline <= now) {
            event_log().limit_hit(Limit::HoldDeadline, held->address_);
            leave_hold(*held);
            held->close_now();
        }
        held = next;
    }
    // Slots another loop's connections gave back to the quota.
    std::vector<std::uint32_t> addresses;
    // Copied out first because resume_held() can erase entries of waiting_, which would upset a
    // loop over the map itself.
    addresses.reserve(waiting_.size());
    for (const auto& [address, chain] : waiting_) {
        addresses.push_back(address);
    }
    for (const std::uint32_t address : addresses) {
        resume_held(address);
    }
}

void ConnectionRegistry::append(Chain& chain, TrackedConnection& connection, Link older, Link newer)
{
    // The member pointers choose the pair of links, so one routine serves the address chains and
    // the hold-wide one. In an empty chain the connection becomes both oldest and newest.
    connection.*older = chain.newest;
    connection.*newer = nullptr;
    (chain.newest != nullptr ? chain.newest->*newer : chain.oldest) = &connection;
    chain.newest = &connection;
    ++chain.count;
}

void ConnectionRegistry::unlink(Chain& chain, TrackedConnection& connection, Link older, Link newer)
{
    (connection.*older != nullptr ? (connection.*older)->*newer : chain.oldest) = connection.*newer;
    (connection.*newer != nullptr ? (connection.*newer)->*older : chain.newest) = connection.*older;
    // The connection must be in this very chain: a missing neighbour is taken to mean the chain's
    // end, and the count drops unchecked.
    connection.*older = connection.*newer = nullptr;
    --chain.count;
}

} // namespace zorvik::httpd
