#pragma once

#include <QByteArray>
#include <optional>

// Port 8000 of this PC as a student's browser meets it, over loopback.
namespace localport {

// Whether anything accepts a connection on the port within the time.
bool answers(quint16 port, int timeoutMs);

// Whether the port refuses connections, so that nothing listens there; a
// listener too busy to take one within the time still holds it.
bool refuses(quint16 port, int timeoutMs);

// The body of a 200 answer to `GET /` within the time; nothing when the
// port does not answer, the answer is not a complete 200 or is cut off.
std::optional<QByteArray> rootPage(quint16 port, int timeoutMs);

} // namespace localport
