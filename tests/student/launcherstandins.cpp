#include "launcherstandins.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Detached stand-ins are Python scripts: they record within a few tens of
// milliseconds, a loaded machine may take much longer.
constexpr int RecordWaitMs = 10000;
constexpr int PollIntervalMs = 10;

QString nameOf(LauncherStandIns::Program program)
{
    switch (program) {
    case LauncherStandIns::Program::Curl:
        return QStringLiteral("curl");
    case LauncherStandIns::Program::Chromium:
        return QStringLiteral("chromium");
    case LauncherStandIns::Program::Mupdf:
        return QStringLiteral("mupdf");
    }
    return QString();
}

} // namespace

// The old PATH is saved in the initializer, before the body replaces it. The bin directory must
// exist before the scripts are written, as QFile::open() creates no directories.
LauncherStandIns::LauncherStandIns() : savedPath_(qgetenv("PATH"))
{
    QDir(dir_.path()).mkdir(QStringLiteral("bin"));
    writeStandIn(Program::Curl);
    writeStandIn(Program::Chromium);
    writeStandIn(Program::Mupdf);
    setCurlEnding(QStringLiteral("exit 7"));
    // Only the stand-ins' directory: the real curl, chromium and mupdf
    // would otherwise be found where a stand-in is left out.
    qputenv("PATH", QFile::encodeName(binDir()));
}

LauncherStandIns::~LauncherStandIns()
{
    qputenv("PATH", savedPath_);
}

QString LauncherStandIns::binDir() const
{
    return dir_.filePath(QStringLiteral("bin"));
}

QString LauncherStandIns::logPath(Program program) const
{
    return dir_.filePath(nameOf(program) + QStringLiteral(".log"));
}

void LauncherStandIns::writeStandIn(Program program)
{
    const QString path = binDir() + QLatin1Char('/') + nameOf(program);
    QString script =
        QStringLiteral("#!/usr/bin/python3\n"
                       "import json, os, signal, sys\n"
                       "streams = [os.path.realpath(f'/proc/self/fd/{n}') for n in range(3)]\n"
                       "line = json.dumps({'argv': sys.argv[1:], 'streams': streams})\n"
                       "with open('%1', 'a') as log:\n"
                       "    log.write(line + '\\n')\n")
            .arg(logPath(program));
    if (program == Program::Curl) {
        // Runs after the call is logged, so even a killed curl leaves its record. "exit 7" splits
        // into "exit" and "7" and ends with status 7; "signal" has no number, and SIGKILL ends the
        // script before int() sees the empty value.
        script += QStringLiteral("with open('%1') as f:\n"
                                 "    how, _, value = f.read().partition(' ')\n"
                                 "if how == 'signal':\n"
                                 "    os.kill(os.getpid(), signal.SIGKILL)\n"
                                 "sys.exit(int(value))\n")
                      .arg(dir_.filePath(QStringLiteral("curl.ending")));
    }
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(script.toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void LauncherStandIns::setCurlEnding(const QString& ending)
{
    QFile file(dir_.filePath(QStringLiteral("curl.ending")));
    // WriteOnly alone truncates, so nothing of a longer earlier ending remains.
    file.open(QIODevice::WriteOnly);
    file.write(ending.toUtf8());
}

void LauncherStandIns::leaveOut(Program program)
{
    QFile::remove(binDir() + QLatin1Char('/') + nameOf(program));
}

void LauncherStandIns::clearCalls()
{
    // The next call creates its log anew. A detached program still starting can record after this.
    for (Program program : {Program::Curl, Program::Chromium, Program::Mupdf}) {
        QFile::remove(logPath(program));
    }
}

QList<QJsonObject> LauncherStandIns::calls(Program program) const
{
    QList<QJsonObject> found;
    QFile log(logPath(program));
    // A log exists only once its program has run, so a missing one means no calls.
    if (!log.open(QIODevice::ReadOnly)) {
        return found;
    }
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (!line.isEmpty()) {
            found.append(QJsonDocument::fromJson(line).object());
        }
    }
    return found;
}

QStringList LauncherStandIns::onlyCallArguments(Program program) const
{
    const QList<QJsonObject> all = calls(program);
    if (all.size() != 1) {
        // Text no real argument list should equal, such as "<0 calls of curl>", so a failed
        // comparison shows the count.
        return {QStringLiteral("<%1 calls of %2>").arg(all.size()).arg(nameOf(program))};
    }
    QStringList arguments;
    for (const QJsonValue& value : all.first().value(QStringLiteral("argv")).toArray()) {
        arguments << value.toString();
    }
    return arguments;
}

bool LauncherStandIns::anyRuns() const
{
    // "/usr/bin/python3 BIN/NAME ...": the script's path is the second
    // argument.
    const QByteArray script = QFile::encodeName(binDir()) + '/';
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        const QByteArray status = stat.readAll();
        const int nameEnd = status.lastIndexOf(") ");
        // Ended: a zombie (single-threaded, the stand-ins) waiting for its
        // parent, the launcher under test.
        const bool ended = nameEnd > 0 && nameEnd + 2 < status.size() &&
                           (status.at(nameEnd + 2) == 'Z' || status.at(nameEnd + 2) == 'X');
        if (arguments.size() > 1 && arguments.at(1).startsWith(script) && !ended) {
            return true;
        }
    }
    return false;
}

bool LauncherStandIns::waitUntilNoneRuns() const
{
    for (int waited = 0; waited < RecordWaitMs; waited += PollIntervalMs) {
        if (!anyRuns()) {
            return true;
        }
        QTest::qSleep(PollIntervalMs);
    }
    return !anyRuns();
}

bool LauncherStandIns::waitForCall(Program program) const
{
    // Looks before it sleeps, up to 1000 times. A call already in the log satisfies it at once, so
    // clearCalls() must come first when waiting for a further one.
    for (int waited = 0; waited < RecordWaitMs; waited += PollIntervalMs) {
        if (!calls(program).isEmpty()) {
            return true;
        }
        QTest::qSleep(PollIntervalMs);
    }
    return false;
}
