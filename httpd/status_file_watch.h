#pragma once

#include "result.h"

#include <chrono>
#include <string>

namespace zorvik::httpd {

// Why a one-line file has no value.
enum class OneLineFailure {
    Unreadable,    // missing, not a regular file, or the system would not read it
    TooLarge,      // larger than any file of the kit by far
    NotUtf8,       // some byte of it, on any line, is not UTF-8
    NulInFirstLine // a NUL would be part of the value
};

// The value of a one-line file as the console reads it: the whole file valid
// UTF-8, its first line (ended by LF or CR) without the white space around
// it, white space being what Qt's QChar::isSpace calls so (ASCII's and
// Unicode's space separators, NEL and no-break space among them).
Result<std::string, OneLineFailure> read_one_line_value(const std::string& path);

// Watches the console's service state file, so that a server which the
// teacher's own account may not signal still ends when any account's
// console stores the stopped state. The console stores "1" before it starts
// a server, so whatever the file says is the state asked for now.
class StatusFileWatch
{
public:
    // How often the main thread reads the file: a Stop from a console that
    // may not signal this server ends it within this, and the read is one
    // open and a read of a few bytes.
    static constexpr std::chrono::milliseconds kPeriod{200};

    explicit StatusFileWatch(std::string path);

    // True when the file's value is "0". A missing, unreadable or odd file
    // never stops the server.
    bool stop_requested() const;

private:
    std::string path_;
};

} // namespace zorvik::httpd
