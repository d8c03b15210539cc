#pragma once

#include "replies.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorvik::httpd {

// The reply of the last whole version read of each small file, shared by
// all the server's event loops: whichever loop read a version, every loop
// can stand in with it for a file held in mid-rewrite. Locked, so the loops
// come here only off their hot path: to keep a version they have just read
// whole, and to look one up when they could not read the file themselves.
// A Reply shares its bytes, so a copy taken under the lock is a pointer.
class LastWholeVersions
{
public:
    // Bytes kept at most (replies and keys): every small file of the kit,
    // page and pictures, many times over. A new file that does not fit is
    // not kept, so that the page, read first, keeps its place.
    static constexpr std::size_t kMaxBytes = std::size_t{16} * 1024 * 1024;

    // Keeps `reply`, just read whole from `relative_path`, in place of the
    // version kept before.
    void keep(const std::string& relative_path, const Reply& reply);

    // The last whole version of `relative_path` kept by any loop.
    std::optional<Reply> find(const std::string& relative_path) const;

    // Drops the version of `relative_path`: it is gone, or no longer small.
    void forget(const std::string& relative_path);

private:
    void forget_locked(const std::string& relative_path);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Reply> versions_;
    std::size_t bytes_ = 0;
};

} // namespace zorvik::httpd
