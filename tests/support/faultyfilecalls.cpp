/*
 * Replaces the program's table of file calls with wrappers that count themselves by name and fail
 * where a planned fault matches. The calls on a descriptor first record the whole file, and a
 * successful fdatasync records it again. Plan, counters and recordings are shared by the whole
 * file, so one FaultyFileCalls can be in force at a time, and making one clears what the one
 * before recorded.
 */
#include "faultyfilecalls.h"

#include "filecalls.h"

#include <QHash>
#include <cerrno>
#include <sys/stat.h>

namespace {

QVector<FileCallFault> faults;
QHash<QString, int> callCounts;
QVector<QByteArray> flushedContents;
QVector<QByteArray> seenContents;

const zorvik::FileCalls& real()
{
    return zorvik::FileCalls::real();
}

// The error this call is to fail with, or 0.
int failing(const char* call)
{
    // Counted before the match, so the first call is number 1; a call that fails uses up its
    // number, and a retry gets the next.
    const int n = ++callCounts[QLatin1String(call)];
    for (const FileCallFault& fault : qAsConst(faults)) {
        if (fault.call == QLatin1String(call) && fault.nth == n) {
            return fault.error;
        }
    }
    return 0;
}

QByteArray contentOf(int fd)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        return QByteArray();
    }
    QByteArray content(static_cast<int>(info.st_size), '\0');
    // Read through the real table, so that recording neither counts as a pread nor meets a planned
    // fault.
    const ssize_t got = real().pread(fd, content.data(), static_cast<size_t>(content.size()), 0);
    content.resize(got > 0 ? static_cast<int>(got) : 0);
    return content;
}

void look(int fd)
{
    seenContents.append(contentOf(fd));
}

int open(const char* path, int flags, mode_t mode)
{
    if (const int error = failing("open")) {
        errno = error;
        return -1;
    }
    return real().open(path, flags, mode);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    look(fd);
    if (const int error = failing("pread")) {
        errno = error;
        return -1;
    }
    return real().pread(fd, buffer, size, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    look(fd);
    if (const int error = failing("pwrite")) {
        real().pwrite(fd, buffer, size / 2, offset);
        // Set after the partial write, which may change errno itself.
        errno = error;
        return -1;
    }
    return real().pwrite(fd, buffer, size, offset);
}

int ftruncate(int fd, off_t length)
{
    look(fd);
    if (const int error = failing("ftruncate")) {
        errno = error;
        return -1;
    }
    return real().ftruncate(fd, length);
}

int fdatasync(int fd)
{
    look(fd);
    if (const int error = failing("fdatasync")) {
        errno = error;
        return -1;
    }
    const int result = real().fdatasync(fd);
    if (result == 0) {
        flushedContents.append(contentOf(fd));
    }
    return result;
}

int unlink(const char* path)
{
    if (const int error = failing("unlink")) {
        errno = error;
        return -1;
    }
    return real().unlink(path);
}

} // namespace

FaultyFileCalls::FaultyFileCalls(QVector<FileCallFault> toFail)
{
    faults = std::move(toFail);
    callCounts.clear();
    flushedContents.clear();
    seenContents.clear();
    zorvik::fileCalls() = {open, pread, pwrite, ftruncate, fdatasync, unlink};
}

FaultyFileCalls::~FaultyFileCalls()
{
    zorvik::fileCalls() = zorvik::FileCalls::real();
    // The recordings stay, to be read until the next instance is made.
    faults.clear();
}

const QVector<QByteArray>& FaultyFileCalls::flushed()
{
    return flushedContents;
}

const QVector<QByteArray>& FaultyFileCalls::seenAtEachStep()
{
    return seenContents;
}
