#pragma once

#include "filefailure.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace zorvik {

// The one-line file format of the data files: UTF-8 text whose value is its
// first line (ended by LF, CRLF or a lone CR) with the white space around it
// removed.

// Opens a data file for reading without ever waiting: only a regular file
// is taken (a directory fails with EISDIR, a FIFO or a device as not a
// regular file). Returns the descriptor (close-on-exec, non-blocking), or -1
// with *failure, if given, saying why.
int openDataFile(const QString& path, FileFailure* failure = nullptr);

// The value, or nothing when the file is missing, unreadable, not valid
// UTF-8, not a regular file, or holds a NUL byte in its first line; then *failure, if given,
// says why.
std::optional<QString> readOneLine(const QString& path, FileFailure* failure = nullptr);

// Leaves the value, untrimmed, and one line feed in the file, in place.
// A failure is not returned: it leaves one line on standard error and the
// caller goes on.
void writeOneLine(const QString& path, const QString& value);

// Replaces the whole content of a file in place: created if missing (mode
// 0666 less the umask), otherwise truncated, so that the owner, the
// permissions and the file itself stay and no write permission on the
// directory is needed. The data reach the disk before the file is closed.
// A failure of open, write, flush or close leaves one line on standard error
// naming the file and the cause, and is told in *failure if given; returns
// whether everything succeeded.
bool writeFileInPlace(const QString& path, const QByteArray& content,
                      FileFailure* failure = nullptr);

} // namespace zorvik
