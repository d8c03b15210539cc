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
    QString account; // the user name, or the number where there is none
    pid_t pid = 0;   // 0: not known
    QString program; // the kernel's process name; empty: not known
    // Where the process is not known: whether the account runs a process
    // named as the one asked about (anyone may see names and owners).
    bool accountRunsNamed = false;

    // "python3 (pid 42, user ivanov)", "a program of user ivanov" or "a
    // program of user ivanov, who runs zorvik-httpd"
    QString line(const QString& named) const;
};

// The holders of the port; `named` is the program to look for among the
// processes of an account whose descriptors this account may not read.
QList<PortHolder> portHolders(quint16 port, const QString& named);
