#include "processexit.h"

#include "diagnostics.h"

#include <cstdio>
#include <unistd.h>

namespace zorvik {

namespace {
ExitHandler exitHandler = nullptr;

[[noreturn]] void endProcess(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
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

void failStartup(const QString& message)
{
    reportError(message);
    endProcess(1);
}

void setExitHandler(ExitHandler handler)
{
    exitHandler = handler;
}

} // namespace zorvik
