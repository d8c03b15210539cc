#pragma once

#include <QString>

class QWidget;

namespace zorvik {

// Ends the process at once with status 0: no window is closed, no destructor
// runs, the event loop is never entered or resumed. Processes started by a
// detached launch live on.
[[noreturn]] void immediateExit();

// Ends a start-up that cannot go on (an unreadable data file, a probe that
// cannot start) before the main window is shown: one line on standard
// error, then a warning box, parent the unshown window, that says in plain
// Russian what failed and "Сообщите администратору."; once it is closed,
// exit status 1. The programs reach this only with a display.
[[noreturn]] void failStartup(QWidget* parent, const QString& line, const QString& whatFailed);

// In-process tests replace how the process ends (a handler that throws),
// so that an exit can be observed instead of ending the test runner.
using ExitHandler = void (*)(int status);
void setExitHandler(ExitHandler handler);

} // namespace zorvik
