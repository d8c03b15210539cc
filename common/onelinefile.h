#pragma once

#include "fileresult.h"
#include "inplacewrite.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>

namespace zorvik {

// The one-line file format of the data files: UTF-8 text whose value is its
// first line (ended by LF, CRLF or a lone CR) with the white space around it
// removed. Every operation here gives a FileResult (see fileresult.h for the
// rules) and prints nothing itself. The format's cases, which every reader of
// it in the kit runs, are in tests/data/one-line-reads.tsv.

// A data file opened for reading without ever waiting: only a regular file
// is taken (a directory fails with EISDIR, a FIFO or a device as not a
// regular file). The file is open, read-only, on a close-on-exec descriptor.
FileResult<std::unique_ptr<QFile>> openDataFile(const QString& path);

// The value; fails when the file is missing, unreadable, not a regular file,
// not valid UTF-8, or holds a NUL byte in its first line.
FileResult<QString> readOneLine(const QString& path);

// Leaves the value, untrimmed, and one line feed in the file, in place and
// losing nothing, as writeFileInPlace does.
FileResult<> writeOneLine(const QString& path, const QString& value);

} // namespace zorvik
