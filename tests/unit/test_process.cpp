// The platform gate, the detached launch and the exit rules. Runs in the
// sandbox: it changes /etc/astra_version and starts processes.
#include "detachedlaunch.h"
#include "exitseam.h"
#include "messageboxrecorder.h"
#include "platformgate.h"
#include "processexit.h"
#include "programentry.h"
#include "stderrcapture.h"
#include "withoutpermissionoverride.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Clears whatever a test left at the marker path. The first call handles a file or a link, without
// touching what the link points to, and the second handles an empty directory. At most one of them
// applies, so their results are ignored, and a marker that is already gone is fine too.
void removeMarker()
{
    QFile::remove(QString::fromLatin1(zorvik::PlatformMarker));
    QDir().rmdir(QString::fromLatin1(zorvik::PlatformMarker));
}

// What a /proc link names, also where that is no file ("pipe:[1234]").
QString linkTarget(const char* link)
{
    // readlink adds no terminating zero, so the returned length decides where the text ends. A
    // target longer than 255 bytes would be cut off, and a failed call gives a null string.
    char target[256] = {};
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length < 0 ? QString() : QString::fromLocal8Bit(target, static_cast<int>(length));
}

// The recorders write a ".part" file and rename it: once the file is
// there, it is whole.
QByteArray waitForFile(const QString& path)
{
    for (int i = 0; i < 500 && !QFile::exists(path); ++i) {
        QTest::qWait(10);
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for its namesake. The tests share the marker, the environment and one
// temporary directory, so each must cope with what earlier ones left behind.
class TestProcess : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    // A shell script of that name in a directory put first on PATH for the
    // rest of the run.
    void putOnPath(const QString& name, const QString& body)
    {
        QFile script(dir.filePath(name));
        // A failed QVERIFY in this helper returns from the helper only. The calling test is marked
        // as failed but goes on.
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + body.toUtf8());
        // Closing flushes the script, and it must come before any launch: Linux refuses to execute
        // a file that is still open for writing.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = QFile::encodeName(dir.path());
        // A later call finds the directory already in front and leaves PATH alone, so the entry
        // does not pile up with every script.
        if (!qgetenv("PATH").startsWith(path + ':')) {
            qputenv("PATH", path + ':' + qgetenv("PATH"));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only inside the sandbox");
        // Done once before the other tests, because those that end the program through
        // exitStatusOf must carry on afterwards to compare the status.
        installThrowingExitHandler();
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
        // The previous row's marker is still there. Without this, mkdir in the directory row would
        // fail on the file left by the "empty file" row, and creating the link would fail on the
        // directory.
        removeMarker();
        if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkdir(marker));
        } else if (kind == QLatin1String("link")) {
            QFile target(dir.filePath(QStringLiteral("target")));
            // Opening for writing creates the target, so this link resolves, unlike the dangling
            // one in the next test.
            QVERIFY(target.open(QIODevice::WriteOnly));
            QVERIFY(QFile::link(target.fileName(), marker));
        } else {
            QFile file(marker);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The "empty" row also comes through this branch but writes nothing, which shows that
            // the content of the marker does not matter.
            if (kind == QLatin1String("file")) {
                file.write("1.7_x86-64\n");
            }
        }
        const MessageBoxRecorder recorder;
        QMainWindow window;
        zorvik::passPlatformGate(&window);
        QCOMPARE(recorder.boxes.size(), 0);
    }

    void gateWarnsAndExitsWhereTheMarkerIsMissing_data()
    {
        QTest::addColumn<bool>("danglingLink");
        QTest::newRow("missing") << false;
        // The link itself exists but its target does not, so the gate has to follow the link to
        // see that the marker is missing.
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
        QList<RecordedBox> boxes;
        int status = -1;
        {
            const MessageBoxRecorder recorder;
            status = exitStatusOf([&] { zorvik::passPlatformGate(&window); });
            // The boxes are copied out because the recorder ends with this block, while the
            // comparisons come after the marker is restored.
            boxes = recorder.boxes;
        }
        // The marker is put back before the checks, since a failing check leaves the function at
        // once. The link must go first: opening a dangling link for writing would create its
        // target and leave the link in place.
        QFile::remove(QString::fromLatin1(zorvik::PlatformMarker));
        QFile(QString::fromLatin1(zorvik::PlatformMarker)).open(QIODevice::WriteOnly);
        // A refused platform ends with status 0, while a failed startup in the next test ends with
        // 1.
        QCOMPARE(status, 0);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(boxes[0].title, QStringLiteral("Внимание!"));
        QCOMPARE(boxes[0].text, QStringLiteral("Требуется ОС Astra Linux SE!"));
        QCOMPARE(boxes[0].parent, &window);
        QVERIFY(!window.isVisible());
    }

    void startupFailureReportsShowsAndEndsWithStatusOne()
    {
        QMainWindow window;
        StderrCapture capture;
        QList<RecordedBox> boxes;
        int status = -1;
        {
            const MessageBoxRecorder recorder;
            status = exitStatusOf([&] {
                // One ENOENT has to give two texts: the system's English wording on stderr for the
                // log, and a Russian sentence in the box for the user.
                zorvik::failStartup(&window,
                                    zorvik::FileFailure{"/opt/x", zorvik::FileFailure::Access::Read,
                                                        zorvik::FileFailure::Cause::System, ENOENT,
                                                        QString()});
            });
            boxes = recorder.boxes;
        }
        QCOMPARE(status, 1);
        QCOMPARE(capture.text(),
                 QByteArray("test_process: cannot read /opt/x: No such file or directory\n"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(boxes[0].parent, &window);
        QCOMPARE(boxes[0].text, QStringLiteral("Не удалось прочитать файл /opt/x: файл не найден.\n"
                                               "Сообщите администратору."));
        QVERIFY(!window.isVisible());
    }

    void launchPassesEveryArgumentVerbatimWithStdinFromNull()
    {
        const QString log = dir.filePath(QStringLiteral("argv.log"));
        // Each argument is printed in brackets on its own line, so an empty one still shows up as
        // "[]". The last line is the target of the script's standard input, which readlink
        // inherits.
        putOnPath(QStringLiteral("zorvik-argv-recorder"),
                  QStringLiteral("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '%1.part'\n"
                                 "readlink /proc/self/fd/0 >> '%1.part'\nmv '%1.part' '%1'\n")
                      .arg(log));
        zorvik::launchDetached(QStringLiteral("zorvik-argv-recorder"),
                               {QStringLiteral("a b"), QStringLiteral("-x;$(touch /tmp/p)'\""),
                                QString(), QStringLiteral("> /tmp/q")});
        QCOMPARE(waitForFile(log),
                 QByteArray("[a b]\n[-x;$(touch /tmp/p)'\"]\n[]\n[> /tmp/q]\n/dev/null\n"));
        // These files would exist if a shell had interpreted the arguments: the first through the
        // command substitution, the second through the redirection.
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/p")));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/q")));
    }

    void launchRunsTheProgramInItsOwnSessionWithOurStreams()
    {
        const QString log = dir.filePath(QStringLiteral("process.log"));
        // The redirection is opened by the shell itself, so /proc/self there is the script;
        // skipping four fields of stat leaves the process group and session. The streams are read
        // through $$ instead, because readlink is a separate process whose own output is the pipe
        // of the substitution.
        putOnPath(QStringLiteral("zorvik-process-recorder"),
                  QStringLiteral("read -r _ _ _ _ pgrp session _ < /proc/self/stat\n"
                                 "streams=$(readlink /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                 "{ echo \"$pgrp $session\"; echo \"$streams\"; "
                                 // Builtins only: the shell blocks signals
                                 // while it forks.
                                 "while read -r key value; do case $key in "
                                 "SigBlk:|SigIgn:) echo \"$key\t$value\";; esac; "
                                 "done < /proc/$$/status; "
                                 "} > '%1.part'\nmv '%1.part' '%1'\n")
                      .arg(log));
        // What Qt's own QProcess sets up in a program: SIGPIPE ignored. And a
        // signal blocked, as a program may for a while.
        const auto oldPipeHandler = std::signal(SIGPIPE, SIG_IGN);
        // Ignored signals and the blocked mask both survive fork and exec, so the launch has to
        // reset them for the new program. Both are set only around the launch and then restored
        // for the rest of the run.
        sigset_t blocked, oldMask;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &blocked, &oldMask);
        zorvik::launchDetached(QStringLiteral("zorvik-process-recorder"), {});
        ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        std::signal(SIGPIPE, oldPipeHandler);
        const QStringList lines = QString::fromUtf8(waitForFile(log)).split(QLatin1Char('\n'));
        // Five lines of output, plus the empty piece that split leaves after the last newline.
        QCOMPARE(lines.size(), 6);
        const QStringList group = lines[0].split(QLatin1Char(' '));
        QCOMPARE(group.size(), 2);
        // Out of our process group and session, so that nothing sent to ours
        // (a terminal's hang-up or interrupt) reaches it.
        QVERIFY(group[0].toInt() != ::getpgrp());
        QVERIFY(group[1].toInt() != ::getsid(0));
        // A process that starts a new session leads both the session and its group, so the two
        // numbers are the same.
        QCOMPARE(group[0], group[1]);
        QCOMPARE(lines[1], linkTarget("/proc/self/fd/1"));
        QCOMPARE(lines[2], linkTarget("/proc/self/fd/2"));
        // Nothing blocked, and SIGPIPE back to its default, whatever we set up.
        QCOMPARE(lines[3], QStringLiteral("SigBlk:\t0000000000000000"));
        QVERIFY(lines[4].startsWith(QStringLiteral("SigIgn:\t")));
        // "SigIgn:" and the tab take 8 characters; the rest is a hexadecimal mask in which signal
        // n has bit n - 1. SIGPIPE is 13 on Linux, so the bit tested is 0x1000. Other ignored
        // signals are allowed.
        const qulonglong ignored = lines[4].mid(8).toULongLong(nullptr, 16);
        QCOMPARE(ignored & (1ULL << (SIGPIPE - 1)), 0ULL);
    }

    void launchPassesOnTheEnvironmentTheUserStartedUsWith_data()
    {
        QTest::addColumn<bool>("detached");
        QTest::newRow("detached launch") << true;
        QTest::newRow("run to its end") << false;
    }
    void launchPassesOnTheEnvironmentTheUserStartedUsWith()
    {
        QFETCH(bool, detached);
        const QString log = dir.filePath(QStringLiteral("environment.log"));
        // Both rows use the same log name. Without this, the second row would read the first row's
        // result and pass without its program having run.
        QFile::remove(log);
        // The form without a colon prints "unset" only if the variable does not exist. A variable
        // passed on as empty would give " yes" and fail the comparison.
        putOnPath(QStringLiteral("zorvik-environment-recorder"),
                  QStringLiteral("echo \"${QT_XCB_GL_INTEGRATION-unset} $ZORVIK_PASSED_ON\" > "
                                 "'%1.part'\nmv '%1.part' '%1'\n")
                      .arg(log));
        // The programs turn Qt's GL integration off for themselves alone.
        const QByteArray oldSetting = qgetenv("QT_XCB_GL_INTEGRATION");
        // Unset before prepareApplication, so that this is the state the launched program has to
        // get back.
        qunsetenv("QT_XCB_GL_INTEGRATION");
        zorvik::prepareApplication();
        zorvik::applicationCreated();
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("none"));
        // Set after the startup calls, so passing on a copy of the environment taken at startup
        // would lose it. Only the GL setting may be undone.
        qputenv("ZORVIK_PASSED_ON", "yes");
        const QString recorder = QStringLiteral("zorvik-environment-recorder");
        if (detached) {
            zorvik::launchDetached(recorder, {});
        } else {
            int startError = 0;
            QCOMPARE(zorvik::runToEnd(recorder, {}, &startError), zorvik::RunOutcome::Succeeded);
        }
        qunsetenv("ZORVIK_PASSED_ON");
        qputenv("QT_XCB_GL_INTEGRATION", oldSetting);
        QCOMPARE(waitForFile(log), QByteArray("unset yes\n"));
    }

    void launchThatFailsNamesTheProgramAndTheCause_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("content"); // empty: no such file
        QTest::addColumn<int>("permissions");
        // A directory on PATH that cannot be searched makes the search end in
        // EACCES, though there is nothing there to run.
        QTest::addColumn<bool>("closedDirectoryOnPath");
        QTest::addColumn<QString>("cause");
        const int readWrite = int(QFile::ReadOwner | QFile::WriteOwner);
        QTest::newRow("not installed") << "zorvik-no-such-program" << QByteArray() << 0 << false
                                       << "not found on the search path (PATH=";
        QTest::newRow("not installed, a directory on PATH closed")
            << "zorvik-no-such-program" << QByteArray() << 0 << true
            << "not found on the search path (PATH=";
        QTest::newRow("not executable")
            << "zorvik-not-executable" << QByteArray("#!/bin/sh\n") << readWrite << true
            << "/zorvik-not-executable is not executable (Permission denied)";
        // The file may be executed, so the failure comes from the system rejecting its content.
        // The literal is split because E is a hexadecimal digit and would otherwise become part of
        // the \x7f escape.
        QTest::newRow("not a program")
            << "zorvik-not-a-program"
            << QByteArray("\x7f"
                          "ELF garbage\n")
            << (readWrite | int(QFile::ExeOwner)) << false << "Exec format error";
    }
    void launchThatFailsNamesTheProgramAndTheCause()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, content);
        QFETCH(int, permissions);
        QFETCH(bool, closedDirectoryOnPath);
        QFETCH(QString, cause);
        if (!content.isEmpty()) {
            QFile file(dir.filePath(program));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();
            QVERIFY(file.setPermissions(QFile::Permissions(permissions)));
        }
        const QString closed = dir.filePath(QStringLiteral("closed"));
        // From the second row on, the directory already exists and mkdir fails, which does no
        // harm.
        QDir().mkdir(closed);
        QVERIFY(QFile::setPermissions(closed, QFile::Permissions()));
        const QByteArray oldPath = qgetenv("PATH");
        QByteArray path = QFile::encodeName(dir.path()) + ':' + oldPath;
        if (closedDirectoryOnPath) {
            // The closed directory comes before the one holding the program, so the search meets
            // the refusal first and must still go on to report the right cause.
            path.prepend(QFile::encodeName(closed) + ':');
        }
        qputenv("PATH", path);
        StderrCapture capture;
        {
            // Permissions count also when the tests run as root.
            const WithoutPermissionOverride asAnyUser;
            zorvik::launchDetached(program, {});
        }
        // Restored before the checks, so a failing row does not pass its PATH on to the next.
        qputenv("PATH", oldPath);
        // Read without waiting: the failure has to be reported by the time launchDetached returns,
        // and on exactly one line.
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.startsWith(QStringLiteral("test_process: cannot start %1: ").arg(program)),
                 qPrintable(text));
        QVERIFY2(text.contains(cause), qPrintable(text));
    }
};

// Generates a main that creates the QApplication the windows in these tests need. The .moc include
// below it is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestProcess)
#include "test_process.moc"
