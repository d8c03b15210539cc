#pragma once

#include <cstddef>

namespace zorvik::httpd {

constexpr unsigned long kHighestPort = 65535;

constexpr std::size_t digits_of(unsigned long number)
{
    return number < 10 ? 1 : 1 + digits_of(number / 10);
}

// A port of more digits than the highest has is no port: it is refused
// before it can overflow a parse.
constexpr std::size_t kMaxPortDigits = digits_of(kHighestPort);

} // namespace zorvik::httpd
