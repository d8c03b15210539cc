#pragma once

#include <QList>
#include <QString>
#include <sys/types.h>

// A process found by its kernel process name.
struct NamedProcess
{
    pid_t pid = 0;
    uid_t uid = 0;
};

// The ids of every process this account may see in /proc, read without a
// stat of each (readdir alone).
QList<pid_t> processIds();

// The processes whose kernel process name is exactly `name` (as `pgrep -x`
// matches) that still run, of every account. The one rule of the kit for a
// process by name: it runs unless every one of its threads is a zombie. A
// thread-group leader that has exited while other threads of it still run
// holds its sockets and files, and so runs; a plain zombie has ended, and
// only its parent's wait is missing.
QList<NamedProcess> runningProcessesNamed(const QString& name);

// Sends SIGTERM to every running process named `name` (the rule above) and
// does not wait for them. Finding none is no error; processes the user may
// not signal are left alone (whether they end is for the caller to check,
// as Stop does on the port).
void terminateProcessesNamed(const QString& name);
