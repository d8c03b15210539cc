#pragma once

#include "result.h"
#include "unique_fd.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace zorvik::httpd {

// A regular file opened beneath the document root, ready to be read.
struct OpenedFile
{
    UniqueFd fd;               // blocking, read-only
    struct stat status = {};   // as fstat saw it when opened
    std::string relative_path; // what was opened, e.g. "img/index.html"
};

// Why no file could be served.
enum class OpenFailure {
    NotFound,    // missing, not a regular file, or outside the root
    IsDirectory, // a directory beneath the root: its index is asked for with a "/"
    Unavailable  // the system failed (out of descriptors, I/O error)
};

// The directory the server serves, held open by a descriptor, and the only way
// files are opened beneath it: no path may leave it, through ".." or symlinks,
// and only regular files are opened for reading.
class DocumentRoot
{
public:
    // How paths are resolved beneath the root.
    enum class Resolver {
        // openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): the kernel keeps the
        // walk inside the root; symlinks that stay inside are followed.
        KernelBeneath,
        // For kernels without openat2 (or where it is filtered): one component
        // at a time with O_NOFOLLOW, so no symlink is followed at all.
        ComponentWalk
    };

    // Opens the root directory, or says why not (errno).
    static Result<DocumentRoot, int> open(const std::string& path);

    // The best resolver this kernel offers, probed on `directory`.
    static Resolver probe_resolver(int directory);

    DocumentRoot(UniqueFd directory, Resolver resolver);

    // Opens `relative_path` (as made by resolve_request_path) if it is a
    // regular file; a directory is reported as such, never opened for reading.
    Result<OpenedFile, OpenFailure> open_file(const std::string& relative_path) const;

    // One stat of `relative_path` beneath the root, to see whether a file read
    // earlier through open_file is unchanged. Not a confinement check: only an
    // identity equal to one open_file saw may be trusted.
    Result<struct stat, int> stat_file(const std::string& relative_path) const;

private:
    int open_beneath(const std::string& relative_path, int flags) const;
    int walk_components(const std::string& relative_path, int last_flags) const;

    UniqueFd directory_;
    Resolver resolver_;
};

} // namespace zorvik::httpd
