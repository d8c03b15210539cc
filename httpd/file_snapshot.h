#pragma once

#include "result.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace zorvik::httpd {

// What a stat says about a file's version: while all of it is unchanged, so
// are the file's bytes (a write changes mtime and ctime, a rename the inode,
// touch -d restores mtime but not ctime).
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    timespec changed = {};

    static FileIdentity of(const struct stat& status);
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// Why a small file could not be read as one version.
enum class SnapshotFailure {
    Empty,     // nothing in it: no page to serve
    Changed,   // its identity moved while it was read: read it again
    TooLarge,  // larger than the limit (perhaps grown meanwhile)
    Unreadable // the system could not read it
};

// Reads an open regular file whole: the bytes, when they are one version of
// it, the identity a stat shows after the read still `opened` (the fstat
// taken when it was opened) and a second read, after any write the first
// overlapped has ended, the same bytes.
Result<std::string, SnapshotFailure> take_snapshot(int fd, const struct stat& opened,
                                                   std::size_t max_size);

} // namespace zorvik::httpd
