// The restore at login, in process: that it reads `status` exactly as the
// console does (both are asked about the same file), which pages count as
// blank, and when it leaves the port alone. Starts the real zorvik-httpd from
// the staged PATH; runs in the sandbox (it writes /opt/zorvik-teacher).
#include "exampleapp.h"
#include "messageboxrecorder.h"
#include "redirectpage.h"
#include "servicerestore.h"
#include "stderrcapture.h"
#include "teacherfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTest>
#include <optional>
#include <sys/stat.h>

// Lets the outcome be a column of the test data, which is kept in QVariants.
Q_DECLARE_METATYPE(RestoreOutcome)

namespace {

const QString Marker = QStringLiteral("/etc/astra_version");
// Whether the restore left the server started or not: a server it starts
// runs under its name by the time it returns (the spawn returns after the
// exec), so an absence needs no wait.
bool startedAsTold(bool started)
{
    return started ? waitForPort(true) : !serverRuns();
}

// The console's state for the files as they are: running, stopped, or a
// start-up failure (nothing).
std::optional<bool> consoleSeesRunning()
{
    // A start-up failure shows what failed: the box is answered here.
    const MessageBoxRecorder boxes;
    // Assigned inside the callable, once the window is built. Any exit, even one with status 0,
    // makes the result nothing, since -1 alone means that the code returned.
    std::optional<bool> running;
    if (exitStatusOf([&] {
            const ExampleApp app;
            running = app.ButtonStopTest->isEnabled();
        }) != -1) {
        return std::nullopt;
    }
    return running;
}

} // namespace

class TestServiceRestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { prepareTeacherTest(); }

    // As a restart mid-lesson leaves the files: running, the page of a Start.
    void init()
    {
        layOutDataFiles("1\n", redirectPage(TestAddress));
        QFile(Marker).open(QIODevice::WriteOnly);
    }

    void cleanup()
    {
        QVERIFY(killServers());
        // Puts back the marker that one of the tests removes.
        QFile(Marker).open(QIODevice::WriteOnly);
    }

    void statusIsReadAsTheConsoleReadsIt_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("running");
        // Only exactly "0" means stopped; how a file reads (white space,
        // line ends, marks) is the one-line table's
        // (tests/data/one-line-reads.tsv), which both run through one reader.
        QTest::newRow("0") << QByteArray("0\n") << false;
        QTest::newRow("1") << QByteArray("1\n") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("00") << QByteArray("00\n") << true;
        QTest::newRow("0 0") << QByteArray("0 0\n") << true;
        QTest::newRow("letter O") << QByteArray("O\n") << true;
        QTest::newRow("other text") << QByteArray("stopped\n") << true;
    }
    void statusIsReadAsTheConsoleReadsIt()
    {
        QFETCH(QByteArray, status);
        QFETCH(bool, running);
        writeFile(QStringLiteral("status"), status);
        QCOMPARE(consoleSeesRunning(), std::optional<bool>(running));
        StderrCapture capture;
        const RestoreOutcome outcome = restoreService();
        QCOMPARE(capture.text(), QByteArray());
        QCOMPARE(outcome, running ? RestoreOutcome::Started : RestoreOutcome::ServiceStopped);
        QVERIFY(startedAsTold(running));
    }

    void onlyAPageThatIsNotBlankIsServed_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<RestoreOutcome>("outcome");
        QTest::newRow("empty, as installed") << QByteArray() << RestoreOutcome::PageBlank;
        QTest::newRow("one line feed, as a Stop leaves it")
            << QByteArray("\n") << RestoreOutcome::PageBlank;
        QTest::newRow("blanks, tabs and line ends")
            << QByteArray(" \t\r\n\v\f\n") << RestoreOutcome::PageBlank;
        QTest::newRow("100000 blanks") << QByteArray(100000, ' ') << RestoreOutcome::PageBlank;
        QTest::newRow("one letter") << QByteArray("x") << RestoreOutcome::Started;
        QTest::newRow("a letter after 100000 blanks")
            << QByteArray(100000, ' ') + "x" << RestoreOutcome::Started;
        QTest::newRow("the redirect page") << redirectPage(TestAddress) << RestoreOutcome::Started;
    }
    void onlyAPageThatIsNotBlankIsServed()
    {
        QFETCH(QByteArray, page);
        QFETCH(RestoreOutcome, outcome);
        writeFile(QStringLiteral("index.html"), page);
        StderrCapture capture;
        QCOMPARE(restoreService(), outcome);
        QCOMPARE(capture.text(), QByteArray());
        QVERIFY(startedAsTold(outcome == RestoreOutcome::Started));
    }

    void anUnreadableFileIsOneLineAndNothingElse_data()
    {
        QTest::addColumn<QString>("file");
        // empty: no file; "/": a directory; "|": a FIFO nobody writes
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("status missing") << "status" << QByteArray();
        QTest::newRow("status a directory") << "status" << QByteArray("/");
        // The byte 0xff cannot occur in UTF-8, so the line is unreadable although it begins with a
        // 1.
        QTest::newRow("status not UTF-8") << "status" << QByteArray("1\xff\n");
        QTest::newRow("page missing") << "index.html" << QByteArray();
        QTest::newRow("page a directory") << "index.html" << QByteArray("/");
        QTest::newRow("status a FIFO") << "status" << QByteArray("|");
        QTest::newRow("page a FIFO") << "index.html" << QByteArray("|");
    }
    void anUnreadableFileIsOneLineAndNothingElse()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        const QString path = Dir + file;
        // The file from init goes first, since neither mkdir nor mkfifo replaces an existing one.
        // With empty content the path simply stays free.
        QFile::remove(path);
        if (content == "/") {
            QVERIFY(QDir().mkdir(path));
        } else if (content == "|") {
            // A plain open for reading would block on the FIFO until a writer came, so these rows
            // also show that the restore returns.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
        } else if (!content.isEmpty()) {
            writeFile(file, content);
        }
        // The console cannot start on such a status either.
        if (file == QLatin1String("status")) {
            QCOMPARE(consoleSeesRunning(), std::optional<bool>());
        }
        StderrCapture capture;
        QCOMPARE(restoreService(), RestoreOutcome::Failed);
        const QString text = QString::fromUtf8(capture.text());
        // One of the two calls fits, rmdir for the directory and remove for a file or a FIFO. Both
        // come before the checks below, because a failed check returns at once and would leave the
        // obstacle in the way of the next init.
        QDir().rmdir(path);
        QFile::remove(path);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(path), qPrintable(text));
        QVERIFY(waitForPort(false));
        QVERIFY(!serverRuns());
    }

    void aPortServedAlreadyIsLeftAlone()
    {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::Any, 8000));
        StderrCapture capture;
        QCOMPARE(restoreService(), RestoreOutcome::PortServed);
        QCOMPARE(capture.text(), QByteArray());
        QVERIFY(startedAsTold(false));
    }

    void withoutThePlatformMarkerNothingStarts()
    {
        // Status and page from init would start the server, so the missing marker is the one thing
        // that prevents it.
        QVERIFY(QFile::remove(Marker));
        StderrCapture capture;
        QCOMPARE(restoreService(), RestoreOutcome::WrongPlatform);
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(Marker), qPrintable(text));
        QVERIFY(waitForPort(false));
        QVERIFY(!serverRuns());
    }
};

// Creates the application object that the console's window needs.
QTEST_MAIN(TestServiceRestore)
#include "test_service_restore.moc"
