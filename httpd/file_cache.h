#pragma once

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

struct MHD_Response;

namespace zorvik::httpd {

// Ready answers for small files, so that a request for an unchanged page costs
// a stat instead of an open, a read and a new response. An answer is reused
// only while the file's identity and change stamps (device, inode, size,
// mtime, ctime) are what they were when it was read, and only for files that
// had already settled then: a file changed within the filesystem's timestamp
// step of the read could change again without its stamps showing it.
// Each worker thread has its own cache; it is not shared between threads.
class FileCache
{
public:
    FileCache() = default;
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;
    ~FileCache();

    // The kept answer for `relative_path` if the file still has the stamps
    // `now`; the cache keeps its reference (queue it, do not destroy it).
    MHD_Response* find(const std::string& relative_path, const struct stat& now) const;

    // Keeps `response`, read from a file whose fstat before the read was
    // `stamps`, when the file had settled by `read_started` (the coarse
    // realtime clock taken before that fstat). True when the cache took the
    // caller's reference; false when it did not (the caller still owns it).
    bool store(const std::string& relative_path, const struct stat& stamps,
               const timespec& read_started, MHD_Response* response);

    // The clock that file timestamps are taken from, read cheaply.
    static timespec coarse_now();

    // True when a file with these stamps, seen at `read_started`, can no
    // longer change without its ctime changing.
    static bool has_settled(const struct stat& stamps, const timespec& read_started);

private:
    struct Entry
    {
        struct stat stamps;
        MHD_Response* response;
    };

    std::unordered_map<std::string, Entry> entries_;
};

} // namespace zorvik::httpd
