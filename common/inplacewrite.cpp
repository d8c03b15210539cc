#include "inplacewrite.h"

#include "filecalls.h"

#include <QFile>
#include <algorithm>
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
// What the new bytes are padded with up to the length the file had: a line
// feed ends no value early and adds nothing to a page but white space.
constexpr char Padding = '\n';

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

// Makes the file hold `bytes` in a way that leaves it readable after a kill,
// a crash or a power cut at any step: the bytes padded up to `length` (what
// the file may hold now) in one write from the start, flushed, and only
// then cut and flushed again. Between the write and the cut the file holds
// the new bytes and white space; before the write, the old content.
// Returns the step that failed, with errno set, or nullptr.
const char* replaceContent(int fd, const QByteArray& bytes, off_t length)
{
    const FileCalls& calls = fileCalls();
    QByteArray padded = bytes;
    if (padded.size() < length) {
        padded.append(static_cast<int>(length - padded.size()), Padding);
    }
    if (!writeAll(fd, padded)) {
        return "write";
    }
    // On disk before the cut, so that a power cut cannot leave the old bytes
    // cut short at the new length.
    if (padded.size() > bytes.size() && calls.fdatasync(fd) != 0) {
        return "flush";
    }
    if (calls.ftruncate(fd, bytes.size()) != 0) {
        return "truncate";
    }
    // On a full or failing disk the error often shows only here.
    if (calls.fdatasync(fd) != 0) {
        return "flush";
    }
    return nullptr;
}

// Puts back what the file held, the same way; 0, or the errno of the step
// that failed. `length` is the most the failed write may have left.
int putBack(int fd, const QByteArray& nativePath, const Before& before, off_t length)
{
    if (before.missing) {
        return fileCalls().unlink(nativePath.constData()) == 0 ? 0 : lastError();
    }
    return replaceContent(fd, before.content, length) == nullptr ? 0 : lastError();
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

    // The longest content the file can hold at any step: the old or the new.
    const off_t longest = std::max<off_t>(before.content.size(), content.size());
    errno = 0;
    if (const char* step = replaceContent(fd, content, before.content.size())) {
        FileFailure failed = failure(step, lastError());
        failed.restoreError = putBack(fd, nativePath, before, longest);
        return failed;
    }
    return {};
}

} // namespace zorvik
