#pragma once

#include <QString>

// The service state stored in `status`, as the console and the restore at
// login both read it: stopped when the one-line value is exactly "0",
// running for any other value, the empty one included.
inline bool serviceRunning(const QString& statusValue)
{
    return statusValue != QLatin1String("0");
}
