#include "inplacewrite.h"

#include "filecalls.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvik {

namespace {

// Big enough to read a normal data file in one call.
constexpr size_t OldContentChunkSize = size_t{64} * 1024;
// The old content is kept in memory until the write is done: far more than
// a data file or the page ever holds, far less than a QByteArray can.
constexpr off_t MaxOldContentSize = off_t{256} * 1024 * 1024;
// A reader's lock lasts one read (microseconds); the window must not wait on
// one held for good, so the write waits for it at most 100 times 1 ms.
constexpr int MaxLockTries = 100;
constexpr useconds_t LockRetryMicroseconds = 1000;

// The system's errno, or EIO for a call that failed without one.
int lastError()
{
    return errno != 0 ? errno : EIO;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    const FileCalls& calls = fileCalls();
    off_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = calls.pwrite(fd, bytes.constData() + offset,
                                             static_cast<size_t>(bytes.size() - offset), offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        offset += written;
    }
    return true;
}

bool readAll(int fd, QByteArray& bytes)
{
    const FileCalls& calls = fileCalls();
    for (;;) {
        const int had = bytes.size();
        bytes.resize(had + static_cast<int>(OldContentChunkSize));
        const ssize_t got = calls.pread(fd, bytes.data() + had, OldContentChunkSize, had);
        bytes.resize(had + (got > 0 ? static_cast<int>(got) : 0));
        if (got == 0) {
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The file as it was before the write: its content, or that it was missing.
struct Before
{
    bool missing = false;
    QByteArray content;
};

// Puts back what the file held; 0, or the errno of the step that failed.
int putBack(int fd, const QByteArray& nativePath, const Before& before)
{
    const FileCalls& calls = fileCalls();
    if (before.missing) {
        return calls.unlink(nativePath.constData()) == 0 ? 0 : lastError();
    }
    if (!writeAll(fd, before.content) || calls.ftruncate(fd, before.content.size()) != 0 ||
        calls.fdatasync(fd) != 0) {
        return lastError();
    }
    return 0;
}

} // namespace

FileResult<> writeFileInPlace(const QString& path, const QByteArray& content)
{
    const FileCalls& calls = fileCalls();
    auto failure = [&](const char* step, int error) {
        return FileFailure{path, FileFailure::Access::Write, FileFailure::Cause::System, error,
                           QLatin1String(step)};
    };
    const QByteArray nativePath = QFile::encodeName(path);
    // Non-blocking, so that a FIFO or a device cannot make the open wait;
    // neither is taken (below), and regular files ignore the flag.
    const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    Before before;
    errno = 0;
    int fd = calls.open(nativePath.constData(), flags, 0);
    if (fd < 0 && errno == ENOENT) {
        // Without O_EXCL, so that a link to a file yet to be made is
        // followed, as a plain create does.
        errno = 0;
        fd = calls.open(nativePath.constData(), flags | O_CREAT, 0666);
        before.missing = fd >= 0;
    }
    if (fd < 0) {
        return failure("open", lastError());
    }
    struct FdCloser
    {
        int fd;
        // Everything that matters was flushed or put back before.
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    // Readers that honour locks (our server) never see the bytes between
    // the write over the old ones and the cut. A reader holds its lock for
    // one read; a lock held longer (any account may lock the file) or a file
    // system without locks does not stop the write.
    struct flock writing
    {
    };
    writing.l_type = F_WRLCK;
    writing.l_whence = SEEK_SET;
    for (int tries = 0; tries < MaxLockTries && ::fcntl(fd, F_OFD_SETLK, &writing) != 0 &&
                        (errno == EAGAIN || errno == EACCES || errno == EINTR);
         ++tries) {
        ::usleep(LockRetryMicroseconds);
    }

    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        return failure("open", lastError());
    }
    if (!S_ISREG(info.st_mode)) {
        FileFailure notRegular = failure("open", 0);
        notRegular.cause = FileFailure::Cause::NotRegularFile;
        return notRegular;
    }
    if (info.st_size > MaxOldContentSize) {
        return failure("read", EFBIG);
    }
    errno = 0;
    if (!before.missing && !readAll(fd, before.content)) {
        return failure("read", lastError());
    }

    auto undo = [&](const char* step) {
        FileFailure failed = failure(step, lastError());
        failed.restoreError = putBack(fd, nativePath, before);
        return failed;
    };
    errno = 0;
    if (!writeAll(fd, content)) {
        return undo("write");
    }
    if (calls.ftruncate(fd, content.size()) != 0) {
        return undo("truncate");
    }
    // On a full or failing disk the error often shows only here.
    if (calls.fdatasync(fd) != 0) {
        return undo("flush");
    }
    return {};
}

} // namespace zorvik
