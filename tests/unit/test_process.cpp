// The platform gate, the detached launch and the exit rules. Runs in the
// sandbox: it changes /etc/astra_version and starts processes.
#include "detachedlaunch.h"
#include "messagebox.h"
#include "platformgate.h"
#include "processexit.h"
#include "stderrcapture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <unistd.h>

namespace {

struct ExitRequested
{
    int status;
};

void throwOnExit(int status)
{
    throw ExitRequested{status};
}

void removeMarker()
{
    QFile::remove(QString::fromLatin1(zorvik::PlatformMarker));
    QDir().rmdir(QString::fromLatin1(zorvik::PlatformMarker));
}

QByteArray waitForFile(const QString& path)
{
    for (int i = 0; i < 500 && !QFile::exists(path); ++i) {
        QTest::qWait(10);
    }
    QTest::qWait(50);
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

class TestProcess : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only inside the sandbox");
        zorvik::setExitHandler(throwOnExit);
    }

    void gatePassesWhereTheMarkerExists_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file") << "file";
        QTest::newRow("empty file") << "empty";
        QTest::newRow("directory") << "directory";
        QTest::newRow("link to a file") << "link";
    }
    void gatePassesWhereTheMarkerExists()
    {
        QFETCH(QString, kind);
        const QString marker = QString::fromLatin1(zorvik::PlatformMarker);
        removeMarker();
        if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkdir(marker));
        } else if (kind == QLatin1String("link")) {
            QFile target(dir.filePath(QStringLiteral("target")));
            QVERIFY(target.open(QIODevice::WriteOnly));
            QVERIFY(QFile::link(target.fileName(), marker));
        } else {
            QFile file(marker);
            QVERIFY(file.open(QIODevice::WriteOnly));
            if (kind == QLatin1String("file")) {
                file.write("1.7_x86-64\n");
            }
        }
        int boxes = 0;
        zorvik::MessageBox::setHandler([&](auto, auto, auto, auto) {
            ++boxes;
            return QMessageBox::Ok;
        });
        QMainWindow window;
        zorvik::passPlatformGate(&window);
        zorvik::MessageBox::setHandler({});
        QCOMPARE(boxes, 0);
    }

    void gateWarnsAndExitsWhereTheMarkerIsMissing_data()
    {
        QTest::addColumn<bool>("danglingLink");
        QTest::newRow("missing") << false;
        QTest::newRow("dangling link") << true;
    }
    void gateWarnsAndExitsWhereTheMarkerIsMissing()
    {
        QFETCH(bool, danglingLink);
        removeMarker();
        if (danglingLink) {
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")),
                                QString::fromLatin1(zorvik::PlatformMarker)));
        }
        QMainWindow window;
        QStringList seen;
        QWidget* parent = nullptr;
        zorvik::MessageBox::setHandler([&](zorvik::MessageBox::Kind kind, QWidget* boxParent,
                                           const QString& title, const QString& text) {
            seen << (kind == zorvik::MessageBox::Kind::Warning ? QStringLiteral("warning")
                                                               : QStringLiteral("other"))
                 << title << text;
            parent = boxParent;
            return QMessageBox::Ok;
        });
        int status = -1;
        try {
            zorvik::passPlatformGate(&window);
        } catch (const ExitRequested& exit) {
            status = exit.status;
        }
        zorvik::MessageBox::setHandler({});
        QFile::remove(QString::fromLatin1(zorvik::PlatformMarker));
        QFile(QString::fromLatin1(zorvik::PlatformMarker)).open(QIODevice::WriteOnly);
        QCOMPARE(status, 0);
        QCOMPARE(seen, QStringList({QStringLiteral("warning"), QStringLiteral("Внимание!"),
                                    QStringLiteral("Требуется ОС Astra Linux SE!")}));
        QCOMPARE(parent, &window);
        QVERIFY(!window.isVisible());
    }

    void startupFailureReportsAndEndsWithStatusOne()
    {
        StderrCapture capture;
        int status = -1;
        try {
            zorvik::failStartup(QStringLiteral("cannot read /opt/x: No such file or directory"));
        } catch (const ExitRequested& exit) {
            status = exit.status;
        }
        QCOMPARE(status, 1);
        QCOMPARE(capture.text(),
                 QByteArray("test_process: cannot read /opt/x: No such file or directory\n"));
    }

    void launchPassesEveryArgumentVerbatimWithStdinFromNull()
    {
        const QString recorder = dir.filePath(QStringLiteral("zorvik-argv-recorder"));
        const QString log = dir.filePath(QStringLiteral("argv.log"));
        QFile script(recorder);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            QStringLiteral(
                "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '%1.part'\n"
                "readlink /proc/self/fd/0 >> '%1.part'\nmv '%1.part' '%1'\n")
                .arg(log)
                .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(dir.path()) + ':' + oldPath);
        zorvik::launchDetached(QStringLiteral("zorvik-argv-recorder"),
                               {QStringLiteral("a b"), QStringLiteral("-x;$(touch /tmp/p)'\""),
                                QString(), QStringLiteral("> /tmp/q")});
        qputenv("PATH", oldPath);
        QCOMPARE(waitForFile(log),
                 QByteArray("[a b]\n[-x;$(touch /tmp/p)'\"]\n[]\n[> /tmp/q]\n/dev/null\n"));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/p")));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/q")));
    }

    void launchOfAMissingProgramReportsOneLine()
    {
        StderrCapture capture;
        zorvik::launchDetached(QStringLiteral("zorvik-no-such-program"), {});
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(QStringLiteral("zorvik-no-such-program")), qPrintable(text));
    }
};

QTEST_MAIN(TestProcess)
#include "test_process.moc"
