#pragma once

// What the in-process tests of the teacher's programs share: the data
// directory they write (they run in the sandbox), the exit seam set up, and
// port 8000.
#include "exitseam.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <optional>
#include <sys/wait.h>

inline const QString Dir = QStringLiteral("/opt/zorvik-teacher/");

// A started server binds its port within milliseconds; a loaded machine may
// take longer.
constexpr int PortPatienceMs = 3000;

// The start of every such test: only in the sandbox, with the data
// directory there, and with exits observed rather than taken.
inline void prepareTeacherTest()
{
    QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only inside the sandbox");
    QVERIFY(QDir().mkpath(Dir + QStringLiteral("img")));
    installThrowingExitHandler();
}

inline void writeFile(const QString& name, const QByteArray& content)
{
    QFile file(Dir + name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The address every test begins with, as saved.
inline const QString TestAddress = QStringLiteral("https://example.org/test");

// The data files as a test begins: the address saved, `status` as given,
// the page as given or none.
inline void layOutDataFiles(const QByteArray& status, const std::optional<QByteArray>& page)
{
    writeFile(QStringLiteral("address"), TestAddress.toUtf8() + '\n');
    writeFile(QStringLiteral("status"), status);
    if (page) {
        writeFile(QStringLiteral("index.html"), *page);
    } else {
        QFile::remove(Dir + QStringLiteral("index.html"));
    }
}

inline QByteArray readFile(const QString& name)
{
    QFile file(Dir + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline bool port8000Answers()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), 8000);
    return socket.waitForConnected(200);
}

// Whether port 8000 is open (or closed) within the patience.
inline bool waitForPort(bool open, int patienceMs = PortPatienceMs)
{
    for (int waited = 0; waited < patienceMs; waited += 10) {
        if (port8000Answers() == open) {
            return true;
        }
        QTest::qWait(10);
    }
    return port8000Answers() == open;
}

// Whether a process of the server's name runs (a zombie of ours counts).
inline bool serverRuns()
{
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-x"), QStringLiteral("zorvik-httpd")});
    return pgrep.waitForFinished() && pgrep.exitCode() == 0;
}

// Kills every server and collects those that were children of this test:
// the programs under test leave theirs to init, but the test outlives them.
// Whether none is left.
inline bool killServers()
{
    QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-x"),
                                                QStringLiteral("zorvik-httpd")});
    for (int waited = 0; waited < PortPatienceMs; waited += 10) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!serverRuns()) {
            return waitForPort(false);
        }
        QTest::qWait(10);
    }
    return false;
}
