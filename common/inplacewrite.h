#pragma once

#include "fileresult.h"

#include <QByteArray>
#include <QString>

namespace zorvik {

// Replaces the whole content of a file in place, so that the file itself,
// its owner and its permissions stay and no write permission on the
// directory is needed; a missing file is created (mode 0666 less the
// umask). The file must be a regular file that may be read and written.
//
// Nothing is lost on the way, and a kill, a crash or a power cut at any
// step leaves the old content or the new one followed by line feeds only:
// the old content is read first; the new bytes, padded with line feeds up
// to the old length, are written over it from the start in one write and
// flushed to the disk (fdatasync); only then is the file cut to the new
// length and flushed again. If any step fails, the old content is put back
// the same way (a created file is removed again) and the failure says which
// step failed, and whether putting back failed too. Overwriting blocks the
// file already holds needs no free space, so a full disk cannot take the old
// content away. No lock is taken: between any two steps a reader of the
// first line finds the old or the new value, and a lock that another
// account holds cannot stop the write.
FileResult<> writeFileInPlace(const QString& path, const QByteArray& content);

} // namespace zorvik
