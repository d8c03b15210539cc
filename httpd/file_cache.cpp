#include "file_cache.h"

#include <microhttpd.h>

namespace zorvik::httpd {

namespace {

// A file counts as settled once its last change (ctime) is this much older than
// the moment it was read. The coarsest timestamp step of a Linux filesystem is
// FAT's 2 s; ext4's is a clock tick (a few ms) on kernels before 6.13.
constexpr time_t kSettledAgeSeconds = 2;

// Distinct files a worker keeps answers for: the kit serves one page and a
// few pictures; anything beyond is read at each request rather than grow.
constexpr std::size_t kMaxEntries = 64;

bool same_stamps(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

FileCache::~FileCache()
{
    for (auto& [path, entry] : entries_) {
        MHD_destroy_response(entry.response);
    }
}

MHD_Response* FileCache::find(const std::string& relative_path, const struct stat& now) const
{
    const auto found = entries_.find(relative_path);
    if (found == entries_.end() || !same_stamps(found->second.stamps, now)) {
        return nullptr;
    }
    return found->second.response;
}

bool FileCache::store(const std::string& relative_path, const struct stat& stamps,
                      const timespec& read_started, MHD_Response* response)
{
    if (!has_settled(stamps, read_started)) {
        return false;
    }
    const auto found = entries_.find(relative_path);
    if (found != entries_.end()) {
        MHD_destroy_response(found->second.response);
        found->second = Entry{stamps, response};
        return true;
    }
    if (entries_.size() >= kMaxEntries) {
        return false;
    }
    entries_.emplace(relative_path, Entry{stamps, response});
    return true;
}

timespec FileCache::coarse_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool FileCache::has_settled(const struct stat& stamps, const timespec& read_started)
{
    // Any later change gets a ctime of at least `read_started`, which is
    // then past the stamps kept; within the step it might repeat them.
    const time_t settled_second = stamps.st_ctim.tv_sec + kSettledAgeSeconds;
    return settled_second < read_started.tv_sec || (settled_second == read_started.tv_sec &&
                                                    stamps.st_ctim.tv_nsec <= read_started.tv_nsec);
}

} // namespace zorvik::httpd
