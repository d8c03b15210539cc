#include "address_quota.h"

#include <algorithm>

namespace zorvik::httpd {

namespace {

// One address may hold a quarter of the table: a school NAT with a whole
// classroom behind it (30 PCs, six sockets a browser opens to one host) fits
// many times over, as does a load test of 1000 connections, and whatever one
// address does, three quarters stay for everyone else.
constexpr std::size_t kAddressShareDivisor = 4;

} // namespace

AddressQuota::AddressQuota(std::size_t table_size)
    : cap_(std::max<std::size_t>(table_size / kAddressShareDivisor, 1))
{
}

bool AddressQuota::take(std::uint32_t address)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t& held = held_[address];
    if (held >= cap_) {
        return false;
    }
    ++held;
    return true;
}

void AddressQuota::give_back(std::uint32_t address)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = held_.find(address);
    if (found != held_.end() && --found->second == 0) {
        held_.erase(found);
    }
}

} // namespace zorvik::httpd
