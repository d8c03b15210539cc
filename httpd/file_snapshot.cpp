#include "file_snapshot.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zorvik::httpd {

namespace {

// A shared lock on the whole file for as long as it is read, where the
// writer locks it as the console does: none, when someone holds it for
// writing. Where locks cannot be had at all the stats decide alone.
enum class ReadLock { Taken, Refused, Unavailable };

ReadLock lock_for_reading(int fd)
{
    struct flock reading
    {
    };
    reading.l_type = F_RDLCK;
    reading.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &reading) == 0) {
        return ReadLock::Taken;
    }
    return errno == EAGAIN || errno == EACCES ? ReadLock::Refused : ReadLock::Unavailable;
}

void unlock(int fd)
{
    struct flock done
    {
    };
    done.l_type = F_UNLCK;
    done.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &done);
}

} // namespace

FileIdentity FileIdentity::of(const struct stat& status)
{
    return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                        status.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

Result<std::string, SnapshotFailure> take_snapshot(int fd, const struct stat& opened,
                                                   std::size_t max_size)
{
    if (opened.st_size < 0 || static_cast<std::uint64_t>(opened.st_size) > max_size) {
        return failure(SnapshotFailure::TooLarge);
    }
    const auto size = static_cast<std::size_t>(opened.st_size);
    if (size == 0) {
        return failure(SnapshotFailure::Changing);
    }
    // A file someone holds open for writing may be half written and still
    // look unchanged between two stats (a writer between two write calls).
    // The kernel grants a read lease only while nobody does, and a writer's
    // open waits while the lease is held. Where leases cannot be had (a file
    // of another owner, a file system without them) the stats decide alone.
    const bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (!leased && errno == EAGAIN) {
        return failure(SnapshotFailure::Changing);
    }
    // The console writes the page over the old bytes and then cuts it, under
    // a lock: between the two the bytes are neither version, with size and
    // times as they will stay.
    const ReadLock locked = lock_for_reading(fd);
    if (locked == ReadLock::Refused) {
        if (leased) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        }
        return failure(SnapshotFailure::Changing);
    }
    // One byte more than the size: a read that fills it shows the file grew.
    std::string bytes(size + 1, '\0');
    ssize_t got = 0;
    do {
        got = ::pread(fd, bytes.data(), bytes.size(), 0);
    } while (got < 0 && errno == EINTR);
    struct stat after
    {
    };
    const bool stated = got >= 0 && ::fstat(fd, &after) == 0;
    if (locked == ReadLock::Taken) {
        unlock(fd);
    }
    if (leased) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    if (!stated) {
        return failure(SnapshotFailure::Unreadable);
    }
    if (static_cast<std::size_t>(got) != size ||
        FileIdentity::of(after) != FileIdentity::of(opened)) {
        return failure(SnapshotFailure::Changing);
    }
    bytes.resize(size);
    return bytes;
}

} // namespace zorvik::httpd
