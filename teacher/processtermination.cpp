#include "processtermination.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <dirent.h>
#include <unistd.h>

namespace {

// /proc/PID/stat and /proc/PID/task/TID/stat: "PID (COMM) STATE ...": the
// name may hold blanks and parentheses, so it ends at the last ") ".
bool readNameAndState(const QString& statPath, QByteArray* name, char* state)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = stat.read(512);
    const int open = line.indexOf('(');
    const int close = line.lastIndexOf(") ");
    if (open < 0 || close < open || close + 2 >= line.size()) {
        return false;
    }
    *name = line.mid(open + 1, close - open - 1);
    *state = line.at(close + 2);
    return true;
}

// Whether a thread has ended: a zombie, or dead and about to go.
bool ended(char state)
{
    return state == 'Z' || state == 'X';
}

// Whether any thread of the process has not ended.
bool anyThreadRuns(const QString& pidDir)
{
    const QString taskDir = pidDir + QStringLiteral("/task/");
    const QStringList threads = QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& thread : threads) {
        QByteArray name;
        char state = 0;
        if (readNameAndState(taskDir + thread + QStringLiteral("/stat"), &name, &state) &&
            !ended(state)) {
            return true;
        }
    }
    return false;
}

uid_t ownerOf(const QString& pidDir)
{
    QFile status(pidDir + QStringLiteral("/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("Uid:")) {
                const QList<QByteArray> ids = line.simplified().split(' ');
                return ids.size() > 1 ? static_cast<uid_t>(ids.at(1).toUInt())
                                      : static_cast<uid_t>(-1);
            }
        }
    }
    return static_cast<uid_t>(-1);
}

} // namespace

QList<pid_t> processIds()
{
    QList<pid_t> ids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return ids;
    }
    while (const dirent* entry = ::readdir(proc)) {
        bool isPid = false;
        const pid_t pid = static_cast<pid_t>(QByteArray(entry->d_name).toInt(&isPid));
        if (isPid) {
            ids.append(pid);
        }
    }
    ::closedir(proc);
    return ids;
}

QList<NamedProcess> runningProcessesNamed(const QString& name)
{
    const QByteArray wanted = name.toUtf8();
    QList<NamedProcess> found;
    for (const pid_t pid : processIds()) {
        const QString pidDir = QStringLiteral("/proc/%1").arg(pid);
        QByteArray processName;
        char state = 0;
        if (!readNameAndState(pidDir + QStringLiteral("/stat"), &processName, &state) ||
            processName != wanted || (ended(state) && !anyThreadRuns(pidDir))) {
            continue;
        }
        found.append({pid, ownerOf(pidDir)});
    }
    return found;
}

void terminateProcessesNamed(const QString& name)
{
    const pid_t self = ::getpid();
    for (const NamedProcess& process : runningProcessesNamed(name)) {
        if (process.pid != self) {
            ::kill(process.pid, SIGTERM);
        }
    }
}
