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
// Nothing is lost on the way: the old content is read first, the new bytes
// are written over it from the start, the file is cut to the new length and
// flushed to the disk (fdatasync), and only then is it a success. If any
// step fails, the old content is put back (a created file is removed again)
// and the failure says which step failed, and whether putting back failed
// too. Overwriting blocks the file already holds needs no free space, so a
// full disk cannot take the old content away. The whole file is locked for
// writing (an open file description lock) from before the write until it is
// closed, so that a reader taking a shared lock, as the server does, never
// reads the new bytes before the cut.
FileResult<> writeFileInPlace(const QString& path, const QByteArray& content);

} // namespace zorvik
