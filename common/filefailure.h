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
    // which call it was ("open", "write", "flush", "close").
    int error = 0;
    QString call;

    // "cannot write PATH: open failed: Is a directory"
    QString line() const;
    // "на месте файла находится папка"
    QString plainReason() const;
};

} // namespace zorvik
