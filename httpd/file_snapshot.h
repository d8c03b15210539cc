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

// Why a small file could not be read as one whole version.
enum class SnapshotFailure {
    Changing,  // empty, changed while it was read, or open for writing: being rewritten
    TooLarge,  // larger than the limit (perhaps grown meanwhile)
    Unreadable // the system could not read it
};

// Reads an open regular file whole with one pread and a stat after it, if
// the bytes are a whole version: not empty (a page never is), unchanged
// between `opened` (the fstat taken when it was opened) and the stat after,
// not held open for writing by anyone (where a lease can tell), and not
// locked for writing (as the console locks the page while it writes it).
// May raise SIGIO (a lease broken by a writer): ignore it.
Result<std::string, SnapshotFailure> take_snapshot(int fd, const struct stat& opened,
                                                   std::size_t max_size);

} // namespace zorvik::httpd
