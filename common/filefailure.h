#pragma once

#include <QString>

namespace zorvik {

// Why a data file could not be read or written: said in one line for
// standard error, and in plain Russian words for a box that a user reads
// and can pass on to the administrator.
struct FileFailure
{
    enum class Access { Read, Write };
    enum class Cause { System, NotUtf8, NulInFirstLine, NotRegularFile };

    QString path;
    Access access = Access::Read;
    Cause cause = Cause::System;
    // For Cause::System: the errno of the call that failed, and for a write
    // which step it was ("open", "read" the old content, "write",
    // "truncate", "flush").
    int error = 0;
    QString call;
    // For a write: the errno of the step that failed to put the old content
    // back, or 0 when the file holds what it held before.
    int restoreError = 0;

    // "cannot write PATH: open failed: Is a directory", and where the old
    // content could not be put back, "; the old content is lost: ..."
    QString line() const;
    // "на месте файла находится папка"
    QString plainReason() const;
    // "Не удалось записать файл PATH: на диске нет свободного места."
    QString sentence() const;

private:
    QString causeInPlainWords() const;
};

} // namespace zorvik
