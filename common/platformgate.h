#pragma once

class QWidget;

namespace zorvik {

// The marker whose existence alone says the PC runs Astra Linux SE.
inline constexpr const char* PlatformMarker = "/etc/astra_version";

// Whether the marker exists, following links: a dangling link, or a path
// that cannot be examined, counts as missing.
bool platformMarkerExists();

// Returns when the marker exists (a file, an empty one too, a directory or a
// link to an existing one). Otherwise shows the warning box with the window
// as its parent and, once the box is closed, ends the process (status 0).
void passPlatformGate(QWidget* window);

} // namespace zorvik
