#pragma once

#include <QList>
#include <QString>
#include <sys/types.h>

// Who listens on a TCP port of this PC, as far as /proc tells: the socket's
// account always (/proc/net/tcp and tcp6), the process only where this
// account may look into its descriptors.
struct PortHolder
{
    uid_t uid = 0;
    QString account;  // the user name, or the number where there is none
    pid_t pid = 0;    // 0: not known
    QString program;  // the kernel's process name; empty: not known

    // "python3 (pid 42, user ivanov)" or "a program of user ivanov"
    QString line() const;
};

QList<PortHolder> portHolders(quint16 port);
