#pragma once

#include <array>

namespace zorvik::httpd {

// The C locale's names of days and months, whatever locale the process has:
// what the Date field of HTTP and the stamp of a syslog line are written with.
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace zorvik::httpd
