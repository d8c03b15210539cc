#include "processtermination.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

// /proc/PID/stat: "PID (COMM) STATE ...": the name may hold blanks and
// parentheses, so it ends at the last ") ".
bool readNameAndState(const QString& pidDir, QByteArray* name, char* state)
{
    QFile stat(pidDir + QStringLiteral("/stat"));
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

} // namespace

void terminateProcessesNamed(const QString& name)
{
    const QByteArray wanted = name.toUtf8();
    const pid_t self = ::getpid();
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&isPid));
        if (!isPid || pid == self) {
            continue;
        }
        QByteArray processName;
        char state = 0;
        // A zombie has ended already; only its parent's wait is missing.
        if (!readNameAndState(QStringLiteral("/proc/") + entry, &processName, &state) ||
            processName != wanted || state == 'Z') {
            continue;
        }
        ::kill(pid, SIGTERM);
    }
}
