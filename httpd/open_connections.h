#pragma once

#include <atomic>
#include <cstddef>

namespace zorvik::httpd {

// The client connections the whole server keeps open, held ones included,
// against what its descriptor limit leaves for them: a loop holds a
// connection unread only while this has room. Shared by the loops' threads.
class OpenConnections
{
public:
    explicit OpenConnections(std::size_t limit) : limit_(limit) {}

    bool full() const { return open_.load(std::memory_order_relaxed) >= limit_; }
    void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
    void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> open_{0};
};

} // namespace zorvik::httpd
