#pragma once

#include <QString>

// The redirect service's HTTP server, as both Start and the restore at login
// start it and as Stop ends it.
namespace redirectserver {

// The server program, found on PATH; also its process name, by which Stop
// finds it (the kernel keeps 15 characters of a name: this one fits).
inline const QString Program = QStringLiteral("zorvik-httpd");
// A detached launch of the server on the teacher data directory and the
// service port (serviceport.h); it outlives the caller, who does not look at whether it came up.
void start();

// SIGTERM to every process of the server's name; does not wait for them.
void stop();

} // namespace redirectserver
