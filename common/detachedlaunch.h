#pragma once

#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace zorvik {

// Starting outside programs: found on PATH, with exactly the given arguments
// and no shell, default signal dispositions and nothing blocked. Each gets
// the environment the user started us with: a variable that
// prepareApplication() set for our own start-up only (Qt's GL integration)
// is not passed on, one the user set is.

// Starts a program with standard input from the null device and standard
// output and error inherited, in a session of its own, and returns at once.
// The process outlives the caller and is never waited for: the callers end
// right after the launch, and init collects it. A program that cannot be
// started leaves one line on standard error naming it and the cause; the
// caller goes on as if it had started.
void launchDetached(const QString& program, const QStringList& arguments);

// A detached launch as above, but with the program's standard error on the
// descriptor given (a pipe the caller reads; -1: inherited), and without a
// word of its own: the process's id, or the error of the failed start for
// the caller to tell. A caller that runs on collects its child itself, by
// that id, once it has ended.
struct DetachedProcess
{
    pid_t pid = 0;
    int error = 0;
};
DetachedProcess launchDetached(const QString& program, const QStringList& arguments,
                               int standardError);

// How a program that was waited for ended.
enum class RunOutcome {
    Succeeded, // exited with status 0
    Failed,    // any other status, or killed by a signal
    NotStarted,
};

// Runs a program with all three standard streams on the null device, in our
// own process group, and waits for it to end, however long that takes.
// NotStarted leaves the error of the failed start in *startError.
RunOutcome runToEnd(const QString& program, const QStringList& arguments, int* startError);

// Why a program named as for PATH could not be started, given the error of
// the failed start: not found on the search path, not executable, or the
// system's own text. For the line a failed start leaves on standard error.
QString launchFailureCause(const QString& program, int error);

} // namespace zorvik
