#pragma once

#include "file_snapshot.h"
#include "replies.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace zorvik::httpd {

// Whole replies of small files, kept by one event loop (so never locked),
// keyed by the path relative to the document root: for each file the reply
// of the last whole version read. It answers on a stat alone while the file
// shows exactly the identity it was read with, and stands in for a file
// held in mid-rewrite for too long.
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

    // The reply of the last whole version of `relative_path` read, whatever
    // the file is now.
    const Reply* last_whole(const std::string& relative_path) const;

    // Keeps `reply`, read whole from `relative_path`, as its last whole
    // version; find() answers with it only for `identity`, and not at all
    // without one (a file too fresh to trust its times).
    void store(const std::string& relative_path, const std::optional<FileIdentity>& identity,
               const Reply& reply);

    // Drops what is kept of `relative_path`: it is gone, or no longer small.
    void forget(const std::string& relative_path);

private:
    struct Entry
    {
        std::optional<FileIdentity> identity;
        Reply reply;
    };

    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
};

} // namespace zorvik::httpd
