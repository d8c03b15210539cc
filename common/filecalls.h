#pragma once

#include <sys/types.h>

namespace zorvik {

// The system calls through which a file is written in place, in one table,
// so that tests can make each of them fail in turn. The real calls unless a
// test has put its own in.
struct FileCalls
{
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t size, off_t offset);
    int (*ftruncate)(int fd, off_t length);
    int (*fdatasync)(int fd);
    int (*unlink)(const char* path);

    static const FileCalls& real();
};

FileCalls& fileCalls();

} // namespace zorvik
