#pragma once

#include <QString>
#include <QStringList>

// The redirect service's HTTP server, as both Start and the restore at login
// start it and as Stop ends it.
namespace redirectserver {

// The server program, found on PATH; also its process name, by which Stop
// finds it (the kernel keeps 15 characters of a name: this one fits).
inline const QString Program = QStringLiteral("zorvik-httpd");
// The teacher data directory as document root, the service port
// (serviceport.h), and the state file, which the server watches: a Stop by
// any account ends it.
QStringList arguments();

// A detached launch of the server; it outlives the caller, who does not
// look at whether it came up.
void start();

// SIGTERM to every process of the server's name that we may signal; does
// not wait for them.
void stop();

} // namespace redirectserver
