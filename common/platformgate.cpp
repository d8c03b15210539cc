/*
 * Looks the marker up anew on each call and, when that fails, shows the warning before ending the
 * process, so the caller never resumes.
 */
#include "platformgate.h"

#include "messagebox.h"
#include "processexit.h"

#include <sys/stat.h>

namespace zorvik {

bool platformMarkerExists()
{
    struct stat info
    {
    };
    return ::stat(PlatformMarker, &info) == 0;
}

void passPlatformGate(QWidget* window)
{
    if (platformMarkerExists()) {
        return;
    }
    MessageBox::warning(window, QStringLiteral("Требуется ОС Astra Linux SE!"));
    immediateExit();
}

} // namespace zorvik
