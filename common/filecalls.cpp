/*
 * Keeps one process-wide, changeable table of file calls, filled from the real ones at first use.
 */
#include "filecalls.h"

#include <fcntl.h>
#include <unistd.h>

namespace zorvik {

namespace {
// ::open is variadic, so its address does not fit the table's three-argument pointer.
int openFile(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}
} // namespace

const FileCalls& FileCalls::real()
{
    static const FileCalls calls{openFile, ::pread, ::pwrite, ::ftruncate, ::fdatasync, ::unlink};
    return calls;
}

FileCalls& fileCalls()
{
    // A copy, so that replacing entries here leaves real() unchanged.
    static FileCalls calls = FileCalls::real();
    return calls;
}

} // namespace zorvik
