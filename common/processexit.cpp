/*
 * Both exits end in endProcess, which flushes the C output streams itself because _exit() does
 * not, then offers the status to the installed handler.
 */
#include "processexit.h"

#include "diagnostics.h"
#include "messagebox.h"

#include <cstdio>
#include <unistd.h>

namespace zorvik {

namespace {
ExitHandler exitHandler = nullptr;

[[noreturn]] void endProcess(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // A handler that returns does not keep the process alive: control falls through to _exit().
    if (exitHandler) {
        exitHandler(status);
    }
    ::_exit(status);
}
} // namespace

void immediateExit()
{
    endProcess(0);
}

void failStartup(QWidget* parent, const QString& line, const QString& whatFailed)
{
    reportError(line);
    MessageBox::warning(parent, whatFailed + QStringLiteral("\nСообщите администратору."));
    endProcess(1);
}

void setExitHandler(ExitHandler handler)
{
    exitHandler = handler;
}

} // namespace zorvik
