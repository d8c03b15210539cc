#pragma once

#include "file_snapshot.h"
#include "replies.h"

#include <string>
#include <unordered_map>

namespace zorvik::httpd {

// Whole replies of small files, kept by one event loop (so never locked),
// keyed by the path relative to the document root: for each file the reply
// of the last whole version read, which answers on a stat alone while the
// file shows exactly the identity it was read with. The stand-in for a file
// held in mid-rewrite is kept server-wide, in LastWholeVersions.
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

    // Keeps `reply`, read whole from `relative_path`; find() answers with it
    // while the file has `identity`.
    void store(const std::string& relative_path, const FileIdentity& identity, const Reply& reply);

    // Drops what is kept of `relative_path`: it is gone, or no longer small.
    void forget(const std::string& relative_path);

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
