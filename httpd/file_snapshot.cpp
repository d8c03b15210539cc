#include "file_snapshot.h"

#include <cerrno>
#include <unistd.h>

namespace zorvik::httpd {

namespace {

ssize_t read_at_start(int fd, std::string& bytes)
{
    ssize_t got = 0;
    do {
        got = ::pread(fd, bytes.data(), bytes.size(), 0);
    } while (got < 0 && errno == EINTR);
    return got;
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
        return failure(SnapshotFailure::Empty);
    }
    // One byte more than the size: a read that fills it shows the file grew.
    std::string bytes(size + 1, '\0');
    const ssize_t got = read_at_start(fd, bytes);
    // A write copies its bytes after it has set the file's times, so a read
    // during the copy may mix old bytes and new under the stat it began
    // with. SEEK_DATA takes the lock a write holds (ext4, tmpfs, btrfs and
    // overlays of them): past it, the write the read overlapped has ended,
    // and a second read shows whether the first was a whole version.
    ::lseek(fd, 0, SEEK_DATA);
    std::string again(size + 1, '\0');
    const ssize_t got_again = read_at_start(fd, again);
    struct stat after
    {
    };
    if (got < 0 || got_again < 0 || ::fstat(fd, &after) != 0) {
        return failure(SnapshotFailure::Unreadable);
    }
    if (static_cast<std::size_t>(got) != size || got_again != got || bytes != again ||
        FileIdentity::of(after) != FileIdentity::of(opened)) {
        return failure(SnapshotFailure::Changed);
    }
    bytes.resize(size);
    return bytes;
}

} // namespace zorvik::httpd
