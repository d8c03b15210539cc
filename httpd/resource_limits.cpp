#include "resource_limits.h"

#include "connection_registry.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sched.h>

namespace zorvik::httpd {

namespace {

// More threads than this only cost memory: the server waits on the network,
// and a classroom is a few dozen PCs.
constexpr unsigned int kMaxWorkerThreads = 64;

// Each event loop holds its epoll descriptor, its wake-up eventfd, its
// timerfd and its listening socket.
constexpr rlim_t kDescriptorsPerLoop = 4;

// Opened for a moment while a loop resolves a path (the directories on the
// way, the file): one request at a time per loop.
constexpr rlim_t kTransientPerLoop = 3;

// A connection's socket and the file it may be streaming.
constexpr rlim_t kDescriptorsPerConnection = 2;

// What the process holds before the server opens anything: the standard
// streams and the document root.
constexpr rlim_t kOpenAtStart = 4;

// The spare kept to turn a waiting client away when every other is taken.
constexpr rlim_t kSpareDescriptors = 1;

// One PC holds a browser's sockets (Chromium opens six to a server), the
// launcher's probe and one still closing, and one address may hold its
// share of the table: fewer would not serve even one PC.
constexpr rlim_t kMinConnections = rlim_t{ConnectionRegistry::kAddressShareDivisor} * 8;

// A loop is worth its descriptors only with room for that many: each loop
// counts the connections of an address apart, and the kernel spreads them.
constexpr rlim_t kConnectionsPerLoop = kMinConnections;

rlim_t loop_cost()
{
    return kDescriptorsPerLoop + kTransientPerLoop;
}

// Descriptors open now (standard streams, the document root, whatever the
// parent left open), counted in /proc/self/fd less the one that reads it;
// or the errno why they cannot be.
Result<rlim_t, int> descriptors_in_use()
{
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return failure(errno);
    }
    rlim_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(listing);
    return success(count > 0 ? count - 1 : 0);
}

// The soft limit after raising it towards `wanted`, never above the hard
// one; or the errno why it cannot be read.
Result<rlim_t, int> raise_soft_limit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return failure(errno);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return success(limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur);
}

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

Result<DescriptorBudget, DescriptorShortage> budget_descriptors(unsigned int wanted_connections,
                                                                unsigned int cpus)
{
    // Without /proc, the standard streams and the document root at least.
    const Result<rlim_t, int> open_now = descriptors_in_use();
    const rlim_t in_use = (open_now ? open_now.value() : kOpenAtStart) + kSpareDescriptors;
    const rlim_t loops_wanted = std::max(cpus, 1u);
    const Result<rlim_t, int> raised = raise_soft_limit(
        in_use + loops_wanted * loop_cost() + wanted_connections * kDescriptorsPerConnection);
    const rlim_t needed = in_use + loop_cost() + kMinConnections * kDescriptorsPerConnection;
    // A limit that cannot even be read leaves nothing to divide.
    const rlim_t limit = raised ? raised.value() : 0;
    if (limit < needed) {
        return failure(DescriptorShortage{limit, needed});
    }
    const rlim_t room = limit - in_use;
    const rlim_t loops = std::clamp<rlim_t>(
        room / (loop_cost() + kConnectionsPerLoop * kDescriptorsPerConnection), 1, loops_wanted);
    const rlim_t connections = std::min<rlim_t>(
        (room - loops * loop_cost()) / kDescriptorsPerConnection, wanted_connections);
    return DescriptorBudget{static_cast<unsigned int>(loops),
                            static_cast<unsigned int>(connections)};
}

} // namespace zorvik::httpd
