#pragma once

#include <QString>

// Sends SIGTERM to every process whose kernel process name is exactly `name`
// (as `pkill -x name` does) and does not wait for them. Finding none is no
// error; processes the user may not signal are left alone (whether they
// end is for the caller to check, as Stop does on the port).
void terminateProcessesNamed(const QString& name);
