#pragma once

namespace zorvik::httpd {

// Worker threads for the server: one per CPU this process may run on (so
// `taskset` limits it), at least one.
unsigned int worker_thread_count();

// Raises the soft RLIMIT_NOFILE towards what `wanted_connections` sockets and
// the server's own descriptors need (never above the hard limit) and returns
// how many connections fit in the limit that is in force afterwards.
unsigned int raise_descriptor_limit(unsigned int wanted_connections, unsigned int worker_threads);

} // namespace zorvik::httpd
