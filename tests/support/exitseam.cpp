/*
 * Turns a requested exit into a C++ exception, so that exitStatusOf can hand its status back as an
 * int.
 */
#include "exitseam.h"

#include "processexit.h"

namespace {

void throwOnExit(int status)
{
    throw ExitRequested{status};
}

} // namespace

void installThrowingExitHandler()
{
    zorvik::setExitHandler(throwOnExit);
}

int exitStatusOf(const std::function<void()>& code)
{
    try {
        code();
    } catch (const ExitRequested& exit) {
        return exit.status;
    }
    return -1;
}
