/*
 * Keeps replies in a map behind one mutex, within a byte budget; bytes_ changes under the same
 * lock as the map, so it equals the summed cost of the entries whenever the lock is free.
 */
#include "last_whole_versions.h"

namespace zorvik::httpd {

namespace {

std::size_t cost_of(const std::string& relative_path, const Reply& reply)
{
    return relative_path.size() + reply.bytes->size();
}

} // namespace

void LastWholeVersions::keep(const std::string& relative_path, const Reply& reply)
{
    const std::size_t cost = cost_of(relative_path, reply);
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = versions_.find(relative_path);
    if (found != versions_.end()) {
        const std::size_t old_cost = cost_of(relative_path, found->second);
        // Subtracting first cannot wrap, as bytes_ includes old_cost: at the full 16 MiB, an entry
        // costing 3000 can be replaced by one costing 3000, not 3001.
        if (bytes_ - old_cost + cost <= kMaxBytes) {
            bytes_ = bytes_ - old_cost + cost;
            found->second = reply;
            return;
        }
        // An older version than the one read is no stand-in.
        forget_locked(relative_path);
        return;
    }
    if (bytes_ + cost <= kMaxBytes) {
        versions_.emplace(relative_path, reply);
        bytes_ += cost;
    }
}

std::optional<Reply> LastWholeVersions::find(const std::string& relative_path) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = versions_.find(relative_path);
    if (found == versions_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void LastWholeVersions::forget(const std::string& relative_path)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    forget_locked(relative_path);
}

// The caller must hold mutex_, which is not recursive: keep() comes here already holding it. An
// unknown path changes nothing.
void LastWholeVersions::forget_locked(const std::string& relative_path)
{
    const auto found = versions_.find(relative_path);
    if (found != versions_.end()) {
        // The cost is read before the erase, which destroys the reply it is computed from.
        bytes_ -= cost_of(relative_path, found->second);
        versions_.erase(found);
    }
}

} // namespace zorvik::httpd
