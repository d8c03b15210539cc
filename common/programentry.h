#pragma once

#include "filefailure.h"

#include <QApplication>

namespace zorvik {

// Steps around the creation of the application object: Qt's platform
// start-up is made quiet and fast, and a display that cannot be opened ends
// the program with one clear line and status 1 instead of Qt's abort.
void prepareApplication();
void applicationCreated();

// Whether prepareApplication() turned Qt's GL integration off through the
// environment. The variable must stay set while windows are created (Qt reads
// it then), so it is taken out only of the environment of launched programs.
bool glIntegrationTurnedOff();

// The one-line read of a data file while the main window is built: the
// value, or a start-up failure that names the file and the cause.
QString readAtStartup(QWidget* window, const QString& path);
[[noreturn]] void failStartup(QWidget* window, const FileFailure& failure);

// The program entry of both programs: the application object from the
// process arguments (Qt's own options apply; the programs have none), the
// main window, shown, and the event loop. Constructing the window may end
// the process instead (platform gate, immediate exit, start-up failure).
// Every orderly end has status 0, whatever the event loop returns.
template <typename MainWindow> int runProgram(int argc, char* argv[])
{
    prepareApplication();
    QApplication application(argc, argv);
    applicationCreated();
    MainWindow window;
    window.show();
    QApplication::exec();
    return 0;
}

} // namespace zorvik
