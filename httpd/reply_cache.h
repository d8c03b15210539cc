#pragma once

#include "file_snapshot.h"
#include "replies.h"

#include <string>
#include <unordered_map>

namespace zorvik::httpd {

// Whole replies of small files, kept by one event loop (so never locked),
// keyed by the path relative to the document root. An entry is good while
// a stat of the file shows exactly the identity it was read with.
class ReplyCache
{
public:
    // Files up to this size are kept: the redirect page is under 1 KiB and
    // every picture of the kit fits; a larger file is streamed instead.
    static constexpr std::size_t kMaxFileSize = std::size_t{256} * 1024;

    // Bytes one loop keeps at most (replies and keys); when a new reply does
    // not fit, the loop starts afresh rather than tracking ages.
    static constexpr std::size_t kMaxBytes = std::size_t{16} * 1024 * 1024;

    // The kept reply of `relative_path` if the file still has `identity`.
    const Reply* find(const std::string& relative_path, const FileIdentity& identity) const;

    void store(const std::string& relative_path, const FileIdentity& identity, const Reply& reply);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry
    {
        FileIdentity identity;
        Reply reply;
    };

    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
};

} // namespace zorvik::httpd
