#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace zorvik::httpd {

// How many connections each client address holds across the whole server,
// and the cap on it: whichever loop accepts a connection, the count is the
// server's. Shared by the loops' threads.
class AddressQuota
{
public:
    // The cap for a server whose loops hold `table_size` connections in all.
    explicit AddressQuota(std::size_t table_size);

    // Counts one more connection of `address`; false (and nothing counted)
    // when the address holds its cap already.
    bool take(std::uint32_t address);
    void give_back(std::uint32_t address);

    std::size_t cap() const { return cap_; }

private:
    const std::size_t cap_;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::size_t> held_;
};

} // namespace zorvik::httpd
