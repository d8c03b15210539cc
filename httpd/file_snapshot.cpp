#include "file_snapshot.h"

#include <cerrno>
#include <unistd.h>

namespace zorvik::httpd {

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
    ssize_t got = 0;
    do {
        got = ::pread(fd, bytes.data(), bytes.size(), 0);
    } while (got < 0 && errno == EINTR);
    struct stat after
    {
    };
    if (got < 0 || ::fstat(fd, &after) != 0) {
        return failure(SnapshotFailure::Unreadable);
    }
    if (static_cast<std::size_t>(got) != size ||
        FileIdentity::of(after) != FileIdentity::of(opened)) {
        return failure(SnapshotFailure::Changed);
    }
    bytes.resize(size);
    return bytes;
}

} // namespace zorvik::httpd
