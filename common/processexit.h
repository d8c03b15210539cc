#pragma once

#include <QString>

namespace zorvik {

// Ends the process at once with status 0: no window is closed, no destructor
// runs, the event loop is never entered or resumed. Processes started by a
// detached launch live on.
[[noreturn]] void immediateExit();

// Ends a start-up that cannot go on (in practice an unreadable data file):
// one line on standard error, exit status 1, before any window is shown.
[[noreturn]] void failStartup(const QString& message);

// In-process tests replace how the process ends (a handler that throws),
// so that an exit can be observed instead of ending the test runner.
using ExitHandler = void (*)(int status);
void setExitHandler(ExitHandler handler);

} // namespace zorvik
