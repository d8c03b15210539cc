#include "file_snapshot.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace zorvik::httpd {

namespace {

// Without a lease, a file changed less than this long ago may be between a
// writer's calls: written over from the start but not yet cut to its new
// length, its size and times as they will stay until the cut. Several ticks
// of the coarse clock that stamps files (1 to 10 ms), far below the wait a
// request may spend on a page being rewritten.
constexpr long kUnleasedQuietNanoseconds = 50'000'000;

bool changed_just_now(const struct stat& status)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long since =
        (static_cast<long long>(now.tv_sec) - status.st_ctim.tv_sec) * 1'000'000'000LL +
        (now.tv_nsec - status.st_ctim.tv_nsec);
    // A change stamped ahead of the clock (the clock set back) says nothing.
    return since >= 0 && since < kUnleasedQuietNanoseconds;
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
    if (leased) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    if (!stated) {
        return failure(SnapshotFailure::Unreadable);
    }
    if (static_cast<std::size_t>(got) != size ||
        FileIdentity::of(after) != FileIdentity::of(opened) ||
        (!leased && changed_just_now(after))) {
        return failure(SnapshotFailure::Changing);
    }
    bytes.resize(size);
    return bytes;
}

} // namespace zorvik::httpd
