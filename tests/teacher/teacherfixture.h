#pragma once

// What the in-process tests of the teacher's programs share: the data
// directory they write (they run in the sandbox), the exit seam set up, and
// port 8000.
#include "exitseam.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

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
