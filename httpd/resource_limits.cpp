#include "resource_limits.h"

#include <algorithm>
#include <sched.h>
#include <sys/resource.h>

namespace zorvik::httpd {

namespace {

// More threads than this only cost memory: the server waits on the network,
// and a classroom is a few dozen PCs.
constexpr unsigned int kMaxWorkerThreads = 64;

// Descriptors that are not client sockets: standard streams, the document
// root, the port's claim, files being read or streamed, spares.
constexpr unsigned int kReservedDescriptors = 64;

// Each event loop holds its epoll descriptor, its wake-up eventfd, its
// timerfd, its listening socket and a copy of the neighbour's it watches too.
constexpr unsigned int kDescriptorsPerWorker = 5;

// Fewer connections than this would make the server useless for a classroom;
// kept even when the descriptor limit is tiny (accept then fails for extra
// clients, and the listener pauses).
constexpr unsigned int kMinConnections = 16;

} // namespace

unsigned int worker_thread_count()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&cpus);
    return std::clamp(static_cast<unsigned int>(count), 1u, kMaxWorkerThreads);
}

unsigned int raise_descriptor_limit(unsigned int wanted_connections, unsigned int worker_threads)
{
    const rlim_t overhead =
        kReservedDescriptors + static_cast<rlim_t>(worker_threads) * kDescriptorsPerWorker;
    const rlim_t wanted = static_cast<rlim_t>(wanted_connections) + overhead;

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return kMinConnections;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return wanted_connections;
    }
    const rlim_t fitting = limit.rlim_cur > overhead ? limit.rlim_cur - overhead : 0;
    return std::max(static_cast<unsigned int>(fitting), kMinConnections);
}

} // namespace zorvik::httpd
