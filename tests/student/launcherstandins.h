#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Stand-ins for the outside programs of the launcher (curl, chromium,
// mupdf), put first on PATH: each records its arguments and where its
// standard streams lead, one JSON line per call. The curl stand-in ends as
// told (an exit status, or killed by a signal).
class LauncherStandIns
{
public:
    enum class Program { Curl, Chromium, Mupdf };

    LauncherStandIns();
    ~LauncherStandIns();

    // "exit N" or "signal"; the default is "exit 7", curl's "connection
    // refused".
    void setCurlEnding(const QString& ending);
    // Leaves a program out of PATH altogether (and the real one with it).
    void leaveOut(Program program);
    void clearCalls();

    // Every call so far; detached programs may need a moment to record.
    QList<QJsonObject> calls(Program program) const;
    QStringList onlyCallArguments(Program program) const;
    // Waits (bounded) until a detached program has recorded its call.
    bool waitForCall(Program program) const;
    // Waits (bounded) until no stand-in runs any more. Whatever the launcher
    // started has been executed by the time its action returned (the spawn
    // returns after the exec), and a stand-in records its call before it
    // ends: then every call, a wrong one too, is in the log.
    bool waitUntilNoneRuns() const;

private:
    bool anyRuns() const;
    QString binDir() const;
    QString logPath(Program program) const;
    void writeStandIn(Program program);

    QTemporaryDir dir_;
    QByteArray savedPath_;
};
