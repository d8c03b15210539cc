// spawn [--started] PROGRAM [ARG...]: runs one program to its end and prints
// one JSON line: {"ms": from just before the spawn to its exit, "status": exit
// status or -signal, "peak_rss_kib": its peak resident size}. With --started,
// a first line {"start_ms": CLOCK_MONOTONIC just before the spawn, "pid": ...}
// comes at once, for a caller that times something else against the start.
// The program is found on PATH and gets the null device as standard input,
// output and error.
//
// Measured from this small process, not from the Python harness: a child
// forked from a large process inherits the parent's resident high-water mark
// in ru_maxrss, and posix_spawn here starts it in well under a millisecond.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const bool announce = argc > 1 && std::strcmp(argv[1], "--started") == 0;
    const int first = announce ? 2 : 1;
    if (argc <= first) {
        std::fprintf(stderr, "usage: spawn [--started] PROGRAM [ARG...]\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    const double start = now_ms();
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[first], &actions, nullptr, argv + first, environ);
    if (error != 0) {
        std::fprintf(stderr, "spawn: cannot start %s: %s\n", argv[first], std::strerror(error));
        return 1;
    }
    if (announce) {
        std::printf("{\"start_ms\": %.3f, \"pid\": %d}\n", start, static_cast<int>(pid));
        std::fflush(stdout);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "spawn: wait4: %s\n", std::strerror(errno));
            return 1;
        }
    }
    const double elapsed = now_ms() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::printf("{\"ms\": %.3f, \"status\": %d, \"peak_rss_kib\": %ld}\n", elapsed, code,
                usage.ru_maxrss);
    return 0;
}
