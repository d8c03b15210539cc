#pragma once

#include "file_snapshot.h"
#include "replies.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorvik::httpd {

// The reply of the last whole version read of each small file, keyed by the
// path relative to the document root, one store for all the server's event
// loops. A version that had settled when it was read answers on a stat
// alone while the file still shows the identity it was read with; any
// version stands in for a file held in mid-rewrite, whichever loop read it.
//
// The loops look versions up without a lock, each through a View of its
// own: the store's contents are replaced whole, never changed in place, and
// a View takes the new ones (under the lock) only when the store's
// generation has moved on, which a version kept or forgotten does.
class FileVersions
{
public:
    // Files up to this size are kept: the redirect page is under 1 KiB and
    // every picture of the kit fits; a larger file is streamed instead.
    static constexpr std::size_t kMaxFileSize = std::size_t{256} * 1024;

    // Bytes kept at most (replies and keys): every small file of the kit,
    // page and pictures, many times over. A new file that does not fit is
    // not kept, so that the page, read first, keeps its place.
    static constexpr std::size_t kMaxBytes = std::size_t{16} * 1024 * 1024;

    struct Version
    {
        FileIdentity identity;
        Reply reply;
        bool settled = false; // answers on a stat alone while `identity` holds
    };

    // One loop's way in: find() is the hot path, keep() and forget() come
    // after a read of the file itself.
    class View
    {
    public:
        explicit View(FileVersions& store) : store_(store) {}

        // The version kept of `relative_path`, valid until this View's next call.
        const Version* find(const std::string& relative_path);

        // Keeps `version`, just read whole from `relative_path`, in place of
        // the version kept before.
        void keep(const std::string& relative_path, const Version& version);

        // Drops the version of `relative_path`: it is gone, or no longer small.
        void forget(const std::string& relative_path);

    private:
        FileVersions& store_;
        std::uint64_t generation_ = 0;
        std::shared_ptr<const std::unordered_map<std::string, Version>> versions_;
    };

private:
    using Versions = std::unordered_map<std::string, Version>;

    // The store's contents for a View that has `generation`; nullptr when it
    // has the current ones.
    std::shared_ptr<const Versions> newer_than(std::uint64_t& generation);
    void publish(std::shared_ptr<const Versions> versions);

    std::mutex mutex_;
    std::atomic<std::uint64_t> generation_{1};
    std::shared_ptr<const Versions> versions_ = std::make_shared<const Versions>();
    std::size_t bytes_ = 0;
};

} // namespace zorvik::httpd
