/*
 * Maps a path to its reply and the file identity it was read with, while bytes_ tracks the summed
 * cost of the entries, which is why storing first forgets the path's older reply.
 */
#include "reply_cache.h"

namespace zorvik::httpd {

namespace {

std::size_t cost_of(const std::string& relative_path, const Reply& reply)
{
    return relative_path.size() + reply.bytes->size();
}

} // namespace

const Reply* ReplyCache::find(const std::string& relative_path, const FileIdentity& identity) const
{
    const auto found = entries_.find(relative_path);
    if (found == entries_.end() || found->second.identity != identity) {
        return nullptr;
    }
    // Points into the map, so it is good only until a later store or forget erases the entry.
    return &found->second.reply;
}

void ReplyCache::store(const std::string& relative_path, const FileIdentity& identity,
                       const Reply& reply)
{
    const std::size_t cost = cost_of(relative_path, reply);
    // Ahead of the size check: a reply too big to keep still drops the older one.
    forget(relative_path);
    if (cost > kMaxBytes) {
        return;
    }
    if (bytes_ + cost > kMaxBytes) {
        entries_.clear();
        bytes_ = 0;
    }
    entries_.emplace(relative_path, Entry{identity, reply});
    bytes_ += cost;
}

void ReplyCache::forget(const std::string& relative_path)
{
    const auto found = entries_.find(relative_path);
    if (found != entries_.end()) {
        bytes_ -= cost_of(relative_path, found->second.reply);
        entries_.erase(found);
    }
}

} // namespace zorvik::httpd
