#pragma once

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

// How reading a small file whole went.
enum class SnapshotResult {
    Stable,   // the bytes are one whole version of the file
    Changing, // empty, or changed while it was read: someone is rewriting it
    TooLarge, // larger than the limit (perhaps grown meanwhile)
    Failed    // the system could not read it
};

// Reads an open regular file whole with one pread and a stat after it, and
// tells whether the bytes are a whole version: not empty (a page never is),
// unchanged between `opened` (the fstat taken when it was opened) and the
// stat after, and not held open for writing by anyone. The bytes land in
// `bytes`. May raise SIGIO (a lease broken by a writer): ignore it.
SnapshotResult take_snapshot(int fd, const struct stat& opened, std::size_t max_size,
                             std::string& bytes);

} // namespace zorvik::httpd
