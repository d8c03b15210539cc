#include "portholders.h"

#include "processtermination.h"

#include <QFile>
#include <QHash>
#include <algorithm>
#include <array>
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// The state of a listening socket in /proc/net/tcp.
constexpr char ListenState[] = "0A";
// The columns of a line of /proc/net/tcp: "sl local remote st queues tr
// retransmits uid timeout inode".
constexpr int LocalColumn = 1;
constexpr int StateColumn = 3;
constexpr int UidColumn = 7;
constexpr int InodeColumn = 9;

QString accountName(uid_t uid)
{
    // The entry lies in storage that the next getpwuid() may overwrite, so the name is copied out
    // at once.
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

// Listening sockets on the port: inode and owner.
QList<QPair<QByteArray, uid_t>> listeningSockets(quint16 port)
{
    QList<QPair<QByteArray, uid_t>> found;
    // The tables write a port as four upper-case hex digits after a colon: 8000 becomes ":1F40",
    // 80 becomes ":0050".
    const QByteArray portSuffix =
        ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        file.readLine(); // the heading
        // Files in /proc report size 0, so the loop goes by an empty read; a blank line would
        // still hold its newline.
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            // The columns are padded with blanks; simplified() makes them single, so that the
            // column numbers hold. The size is tested before any column is read.
            const QList<QByteArray> columns = line.simplified().split(' ');
            if (columns.size() <= InodeColumn || !columns.at(LocalColumn).endsWith(portSuffix) ||
                columns.at(StateColumn) != ListenState) {
                continue;
            }
            found.append(
                {columns.at(InodeColumn), static_cast<uid_t>(columns.at(UidColumn).toUInt())});
        }
    }
    return found;
}

// The processes that hold the sockets, where their descriptors may be read.
// Read with readdir and readlinkat alone: a stat of each descriptor's
// target, as a QDir listing takes, costs far more on a loaded PC, while the
// console's window waits.
QHash<QByteArray, pid_t> processesHolding(const QList<QByteArray>& inodes)
{
    QHash<QByteArray, pid_t> holding;
    for (const pid_t pid : processIds()) {
        const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
        DIR* fds = ::opendir(fdDir.constData());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent* fd = ::readdir(fds)) {
            std::array<char, 64> target{};
            const ssize_t length =
                ::readlinkat(::dirfd(fds), fd->d_name, target.data(), target.size() - 1);
            const QByteArray link(target.data(), static_cast<int>(qMax<ssize_t>(0, length)));
            if (link.startsWith("socket:[") && link.endsWith(']')) {
                const QByteArray inode = link.mid(8, link.size() - 9);
                if (inodes.contains(inode)) {
                    holding.insert(inode, pid);
                }
            }
        }
        ::closedir(fds);
    }
    return holding;
}

QString processName(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                          : QString();
}

// Whether a process of the name runs under the account (the kit's rule for
// a process by name).
bool accountRuns(uid_t uid, const QString& name)
{
    const QList<NamedProcess> running = runningProcessesNamed(name);
    return std::any_of(running.cbegin(), running.cend(),
                       [uid](const NamedProcess& process) { return process.uid == uid; });
}

} // namespace

QString PortHolder::line(const QString& named) const
{
    if (program.isEmpty()) {
        return accountRunsNamed
                   ? QStringLiteral("a program of user %1, who runs %2").arg(account, named)
                   : QStringLiteral("a program of user %1").arg(account);
    }
    // One arg() call with all values fills the places in a single pass, so a program name that
    // contains "%2" is not filled in again.
    return QStringLiteral("%1 (pid %2, user %3)").arg(program, QString::number(pid), account);
}

QList<PortHolder> portHolders(quint16 port, const QString& named)
{
    const QList<QPair<QByteArray, uid_t>> sockets = listeningSockets(port);
    QList<QByteArray> inodes;
    for (const auto& socket : sockets) {
        inodes.append(socket.first);
    }
    const QHash<QByteArray, pid_t> holding = processesHolding(inodes);
    QList<PortHolder> holders;
    for (const auto& socket : sockets) {
        const uid_t uid = socket.second;
        const pid_t pid = holding.value(socket.first, 0);
        // One line per process: a server listens on one socket per loop, and
        // each of its sockets would cost another look through /proc.
        const bool known = std::any_of(holders.cbegin(), holders.cend(), [&](const PortHolder& h) {
            return h.uid == uid && h.pid == pid;
        });
        if (known) {
            continue;
        }
        PortHolder holder;
        holder.uid = uid;
        holder.account = accountName(uid);
        holder.pid = pid;
        holder.program = pid != 0 ? processName(pid) : QString();
        holder.accountRunsNamed = pid == 0 && accountRuns(uid, named);
        holders.append(holder);
    }
    return holders;
}
