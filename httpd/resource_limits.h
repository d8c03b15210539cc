#pragma once

#include "result.h"

#include <sys/resource.h>

namespace zorvik::httpd {

// Worker threads for the server: one per CPU this process may run on (so
// `taskset` limits it), at least one.
unsigned int worker_thread_count();

// How the server divides its descriptors: its event loops and the size of
// its connection table.
struct DescriptorBudget
{
    unsigned int loops = 1;
    unsigned int connections = 0;
};

// Why no budget fits: the limit in force and the least that would serve.
struct DescriptorShortage
{
    rlim_t limit = 0;
    rlim_t needed = 0;
};

// Raises the soft RLIMIT_NOFILE as far as the hard one allows towards what
// `wanted_connections` and `cpus` loops need, then sizes the loops (at most
// `cpus`) and the table from the limit in force and the descriptors the
// process holds already. Fewer loops before too few connections; a
// shortage when even one loop cannot hold a browser's connections.
Result<DescriptorBudget, DescriptorShortage> budget_descriptors(unsigned int wanted_connections,
                                                                unsigned int cpus);

} // namespace zorvik::httpd
