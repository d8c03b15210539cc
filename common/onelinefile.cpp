#include "onelinefile.h"

#include <QFile>
#include <QTextCodec>
#include <QTextDecoder>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvik {

namespace {

// Big enough to read a normal data file in one call, small enough that a
// huge file is streamed rather than loaded.
constexpr size_t ReadChunkSize = size_t{64} * 1024;

int firstLineEnd(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\n') || text.at(i) == QLatin1Char('\r')) {
            return i;
        }
    }
    return -1;
}

// White space and stray byte-order marks (U+FEFF, which is not white space to
// Qt) around the value: a value that kept a mark at its start would lose it
// on the next write and read, since the decoder takes it as the file's mark.
QString trimmedValue(const QString& line)
{
    auto trimmable = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    int begin = 0;
    int end = line.size();
    while (begin < end && trimmable(line.at(begin))) {
        ++begin;
    }
    while (end > begin && trimmable(line.at(end - 1))) {
        --end;
    }
    return line.mid(begin, end - begin);
}

// The descriptor (close-on-exec, non-blocking) of a regular file, or why not.
FileResult<int> openRegularForReading(const QString& path)
{
    auto fail = [&](FileFailure::Cause cause, int error) {
        return FileFailure{path, FileFailure::Access::Read, cause, error, QString()};
    };
    // Non-blocking: opening a FIFO that nobody writes, or some devices, would
    // wait for ever. Regular files ignore the flag.
    const QByteArray nativePath = QFile::encodeName(path);
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return fail(FileFailure::Cause::System, errno);
    }
    // Checked on the descriptor itself: the path may change in between.
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(FileFailure::Cause::System, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return S_ISDIR(info.st_mode) ? fail(FileFailure::Cause::System, EISDIR)
                                     : fail(FileFailure::Cause::NotRegularFile, 0);
    }
    return fd;
}

} // namespace

FileResult<std::unique_ptr<QFile>> openDataFile(const QString& path)
{
    FileResult<int> opened = openRegularForReading(path);
    if (!opened) {
        return opened.failure();
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(opened.value(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.value());
        return FileFailure{path, FileFailure::Access::Read, FileFailure::Cause::System, EBADF,
                           QString()};
    }
    return FileResult<std::unique_ptr<QFile>>(std::move(file));
}

FileResult<QString> readOneLine(const QString& path)
{
    auto fail = [&](FileFailure::Cause cause, int error = 0) {
        return FileFailure{path, FileFailure::Access::Read, cause, error, QString()};
    };
    auto failSystem = [&](int error) { return fail(FileFailure::Cause::System, error); };

    const FileResult<int> opened = openRegularForReading(path);
    if (!opened) {
        return opened.failure();
    }
    struct FdCloser
    {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{opened.value()};
    const int fd = opened.value();
    // The whole file must be UTF-8 text, but only its first line is kept.
    std::unique_ptr<QTextDecoder> decoder(QTextCodec::codecForName("UTF-8")->makeDecoder());
    QString firstLine;
    bool lineComplete = false;
    std::vector<char> chunk(ReadChunkSize);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), ReadChunkSize);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failSystem(errno);
        }
        if (got == 0) {
            break;
        }
        const QString text = decoder->toUnicode(chunk.data(), static_cast<int>(got));
        if (!lineComplete) {
            const int end = firstLineEnd(text);
            const QString part = end < 0 ? text : text.left(end);
            // A NUL would enter the value, which no C string could carry; on
            // a later line it is no part of the value and does no harm.
            if (part.contains(QChar(0))) {
                return fail(FileFailure::Cause::NulInFirstLine);
            }
            firstLine += part;
            lineComplete = end >= 0;
        }
    }
    if (decoder->hasFailure() || decoder->needsMoreData()) {
        return fail(FileFailure::Cause::NotUtf8);
    }
    return trimmedValue(firstLine);
}

FileResult<> writeOneLine(const QString& path, const QString& value)
{
    return writeFileInPlace(path, value.toUtf8() + '\n');
}

} // namespace zorvik
