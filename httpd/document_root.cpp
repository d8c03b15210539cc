#include "document_root.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// glibc before 2.32 (Debian 11) does not name the call; its kernel headers do.
#ifndef SYS_openat2
#define SYS_openat2 __NR_openat2
#endif

namespace zorvik::httpd {

namespace {

// How paths are opened before their type is known: O_PATH opens nothing for
// I/O, so a device or a FIFO under the root is never touched.
constexpr int kProbeFlags = O_PATH | O_CLOEXEC;

// How a regular file is opened for reading: O_NONBLOCK so that a file swapped
// for a FIFO between the two opens cannot block a worker; O_NOCTTY for devices.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int call_openat2(int directory, const char* path, int flags)
{
    open_how how{};
    how.flags = static_cast<decltype(how.flags)>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

OpenFailure failure_for(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV: // openat2: the path would leave the root
    case ELOOP: // O_NOFOLLOW met a symlink, or a symlink loop
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
    case ENXIO: // a socket or a FIFO without writer
    case EISDIR:
        return OpenFailure::NotFound;
    default:
        return OpenFailure::Unavailable;
    }
}

} // namespace

Result<DocumentRoot, int> DocumentRoot::open(const std::string& path)
{
    UniqueFd directory(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return failure(errno);
    }
    const Resolver chosen = probe_resolver(directory.get());
    return DocumentRoot(std::move(directory), chosen);
}

DocumentRoot::Resolver DocumentRoot::probe_resolver(int directory)
{
    // ENOSYS: kernel older than 5.6; EPERM: a seccomp filter that does not
    // know the call. Anything else means openat2 itself works.
    UniqueFd probe(call_openat2(directory, ".", kProbeFlags));
    if (!probe.valid() && (errno == ENOSYS || errno == EPERM)) {
        return Resolver::ComponentWalk;
    }
    return Resolver::KernelBeneath;
}

DocumentRoot::DocumentRoot(UniqueFd directory, Resolver resolver)
    : directory_(std::move(directory)), resolver_(resolver)
{
}

Result<OpenedFile, OpenFailure> DocumentRoot::open_file(const std::string& relative_path) const
{
    UniqueFd probe(open_beneath(relative_path, kProbeFlags));
    if (!probe.valid()) {
        return failure(failure_for(errno));
    }
    struct stat probed
    {
    };
    if (::fstat(probe.get(), &probed) != 0) {
        return failure(failure_for(errno));
    }
    if (S_ISDIR(probed.st_mode)) {
        return failure(OpenFailure::IsDirectory);
    }
    if (!S_ISREG(probed.st_mode)) {
        return failure(OpenFailure::NotFound);
    }

    UniqueFd file(open_beneath(relative_path, kReadFlags));
    if (!file.valid()) {
        return failure(failure_for(errno));
    }
    struct stat opened
    {
    };
    if (::fstat(file.get(), &opened) != 0) {
        return failure(failure_for(errno));
    }
    // Replaced between the two opens: whatever it is now was not checked.
    if (!S_ISREG(opened.st_mode) || !same_file(probed, opened)) {
        return failure(OpenFailure::NotFound);
    }
    const int status_flags = ::fcntl(file.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        return failure(failure_for(errno));
    }

    return OpenedFile{std::move(file), opened, relative_path};
}

Result<struct stat, int> DocumentRoot::stat_file(const std::string& relative_path) const
{
    // The component walk follows no symlink at all; at least not the last one.
    const int flags = resolver_ == Resolver::ComponentWalk ? AT_SYMLINK_NOFOLLOW : 0;
    struct stat status
    {
    };
    if (::fstatat(directory_.get(), relative_path.c_str(), &status, flags) != 0) {
        return failure(errno);
    }
    return status;
}

int DocumentRoot::open_beneath(const std::string& relative_path, int flags) const
{
    if (resolver_ == Resolver::KernelBeneath) {
        return call_openat2(directory_.get(), relative_path.c_str(), flags);
    }
    return walk_components(relative_path, flags);
}

int DocumentRoot::walk_components(const std::string& relative_path, int last_flags) const
{
    // The path comes from resolve_request_path: no "..", ".", empty or
    // absolute segments, so each step goes one directory down.
    if (relative_path.empty() || relative_path.front() == '/') {
        errno = ENOENT;
        return -1;
    }
    UniqueFd current;
    int parent = directory_.get();
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative_path.find('/', start);
        const std::string name = relative_path.substr(start, slash - start);
        if (name.empty() || name == "." || name == "..") {
            errno = ENOENT;
            return -1;
        }
        if (slash == std::string::npos) {
            return ::openat(parent, name.c_str(), last_flags | O_NOFOLLOW);
        }
        UniqueFd next(
            ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            return -1;
        }
        current = std::move(next);
        parent = current.get();
        start = slash + 1;
    }
}

} // namespace zorvik::httpd
