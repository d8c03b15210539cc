#pragma once

#include <QString>

// What a curl that cannot be started at all means depends on whether the
// student already sees the launcher's window.
enum class CurlUnavailable {
    // At start-up nothing is on the screen yet: a start-up failure.
    FailStartup,
    // After saving the window is on the screen and a line on standard error
    // would go unseen: the line, then the error picture, as after a failed
    // probe.
    ShowErrorPicture,
};

// "ADDRESS:8000": curl's only target, no scheme, no trailing slash.
QString probeTarget(const QString& address);

// "http://ADDRESS:8000/": the teacher's redirect page.
QString pageAddress(const QString& address);

// Probes the teacher's redirect service with curl and waits for it, then
// starts chromium on its page (reachable) or mupdf on the error picture (not
// reachable) and ends the process at once. The address is used verbatim.
[[noreturn]] void probe_and_launch(const QString& address, CurlUnavailable whenCurlUnavailable);
