#include "platformgate.h"

#include "messagebox.h"
#include "processexit.h"

#include <sys/stat.h>

namespace zorvik {

void passPlatformGate(QWidget* window)
{
    // stat() follows links: a dangling link, or a path that cannot be
    // examined, counts as missing.
    struct stat info
    {
    };
    if (::stat(PlatformMarker, &info) == 0) {
        return;
    }
    MessageBox::warning(window, QStringLiteral("Требуется ОС Astra Linux SE!"));
    immediateExit();
}

} // namespace zorvik
