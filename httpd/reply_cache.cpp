#include "reply_cache.h"

namespace zorvik::httpd {

const Reply* ReplyCache::find(const std::string& relative_path, const FileIdentity& identity) const
{
    const auto found = entries_.find(relative_path);
    if (found == entries_.end() || found->second.identity != identity) {
        return nullptr;
    }
    return &found->second.reply;
}

void ReplyCache::store(const std::string& relative_path, const FileIdentity& identity,
                       const Reply& reply)
{
    const std::size_t cost = relative_path.size() + reply.bytes->size();
    if (cost > kMaxBytes) {
        return;
    }
    auto found = entries_.find(relative_path);
    if (found != entries_.end()) {
        bytes_ -= relative_path.size() + found->second.reply.bytes->size();
        entries_.erase(found);
    }
    if (bytes_ + cost > kMaxBytes) {
        entries_.clear();
        bytes_ = 0;
    }
    entries_.emplace(relative_path, Entry{identity, reply});
    bytes_ += cost;
}

} // namespace zorvik::httpd
