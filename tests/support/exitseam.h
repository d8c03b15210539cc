#pragma once

#include <functional>

// The exit seam of the in-process tests: an immediate exit or a start-up
// failure throws this instead of ending the test runner, so that the status
// can be checked.
struct ExitRequested
{
    int status;
};

// From now on every exit of the code under test throws ExitRequested.
void installThrowingExitHandler();

// The status the code ended with, or -1 if it returned.
int exitStatusOf(const std::function<void()>& code);
