#pragma once

#include "portholders.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

class LaunchedServer;

// What the console checks of the world before it tells the teacher that the
// service runs or has stopped: port 8000 of this PC as the students meet it.
namespace servicecheck {

// A healthy server answers a few milliseconds after its launch; a loaded PC
// may take many times that, a teacher should not wait longer.
constexpr int StartPatienceMs = 2000;
// A stopped server (SIGTERM, or its look at the state file five times a
// second) has closed its port well within this.
constexpr int StopPatienceMs = 3000;

// Why port 8000 does not serve what the console means it to.
struct Problem
{
    enum class Kind {
        ServerMissing,  // the server program could not be started
        PortTaken,      // another program listens on the port
        ServerFailed,   // the server ended at once, saying why
        NoAnswer,       // nothing served the page within the patience
        StillServed,    // after Stop: a server of ours still holds the port
        TakenAfterStop, // after Stop: ours ended, another program holds the port
    };
    Kind kind = Kind::NoAnswer;
    int launchError = 0;       // ServerMissing: the error of the failed start
    QString launchCause;       // ServerMissing: not found, not executable...
    QString serverSaid;        // ServerFailed: the server's own words
    QString serverEnded;       // ServerFailed: how it ended ("killed by signal 9")
    QList<PortHolder> holders; // PortTaken, StillServed, TakenAfterStop

    // In plain Russian for the teacher's box: the cause and what to do.
    QString forTeacher() const;
    // One line for standard error.
    QString line() const;
};

// The waits run the event loop, so that the window keeps painting; the
// caller has disabled what could start another action.

// After Start's launch: whether port 8000 answers `GET /` with exactly the
// page within the patience, and is held by our server alone (this
// console's, or another account's that the launched one found there); what
// went wrong otherwise, once the launched server has been ended.
std::optional<Problem> checkStarted(LaunchedServer& server, const QByteArray& page);

// The launched server ended after the check had found the page served:
// whether our server serves it still (another console's may), the
// server's end or the port's other holder otherwise.
std::optional<Problem> checkStillServed(const LaunchedServer& server, const QByteArray& page);

// After Stop's termination: whether the port refuses within the patience;
// otherwise who still holds it, StillServed when a server of ours does.
std::optional<Problem> checkStopped();

} // namespace servicecheck
