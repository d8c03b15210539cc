#pragma once

#include <QtGlobal>

namespace zorvik {

// The TCP port of the teacher's redirect service: the console serves its
// page there and every student launcher probes and opens it there.
inline constexpr quint16 ServicePort = 8000;

} // namespace zorvik
