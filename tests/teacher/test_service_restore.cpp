// The restore at login, in process: that it reads `status` exactly as the
// console does (both are asked about the same file), which pages count as
// blank, and when it leaves the port alone. Starts the real zorvik-httpd from
// the staged PATH; runs in the sandbox (it writes /opt/zorvik-teacher).
#include "../unit/stderrcapture.h"
#include "exampleapp.h"
#include "processexit.h"
#include "redirectpage.h"
#include "servicerestore.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <optional>

Q_DECLARE_METATYPE(RestoreOutcome)

namespace {

const QString Dir = QStringLiteral("/opt/zorvik-teacher/");
const QString Marker = QStringLiteral("/etc/astra_version");
// White space to Unicode, not to ASCII, and the mark a UTF-8 file may begin with.
const QByteArray NoBreakSpace = QByteArrayLiteral("\xc2\xa0");
const QByteArray EmSpace = QByteArrayLiteral("\xe2\x80\x83");
const QByteArray ByteOrderMark = QByteArrayLiteral("\xef\xbb\xbf");
// A server that was started binds its port within milliseconds.
constexpr int PortPatienceMs = 3000;

struct ExitRequested
{
    int status;
};

void throwOnExit(int status)
{
    throw ExitRequested{status};
}

void writeFile(const QString& name, const QByteArray& content)
{
    QFile file(Dir + name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

bool port8000Answers()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), 8000);
    return socket.waitForConnected(200);
}

bool waitForPort(bool open, int patienceMs = PortPatienceMs)
{
    for (int waited = 0; waited < patienceMs; waited += 10) {
        if (port8000Answers() == open) {
            return true;
        }
        QTest::qWait(10);
    }
    return port8000Answers() == open;
}

bool serverRuns()
{
    return QProcess::execute(QStringLiteral("pgrep"),
                             {QStringLiteral("-x"), QStringLiteral("zorvik-httpd")}) == 0;
}

// The console's state for the files as they are: running, stopped, or a
// start-up failure (nothing).
std::optional<bool> consoleSeesRunning()
{
    try {
        const ExampleApp app;
        return app.ButtonStopTest->isEnabled();
    } catch (const ExitRequested&) {
        return std::nullopt;
    }
}

} // namespace

class TestServiceRestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only inside the sandbox");
        QVERIFY(QDir().mkpath(Dir + QStringLiteral("img")));
        zorvik::setExitHandler(throwOnExit);
    }

    void init()
    {
        writeFile(QStringLiteral("address"), "https://example.org/test\n");
        writeFile(QStringLiteral("status"), "1\n");
        writeFile(QStringLiteral("index.html"),
                  redirectPage(QStringLiteral("https://example.org/test")));
        QFile(Marker).open(QIODevice::WriteOnly);
    }

    void cleanup()
    {
        QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-x"),
                                                    QStringLiteral("zorvik-httpd")});
        QVERIFY(waitForPort(false));
        QFile(Marker).open(QIODevice::WriteOnly);
    }

    void statusIsReadAsTheConsoleReadsIt_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("running");
        QTest::newRow("0") << QByteArray("0\n") << false;
        QTest::newRow("0 between blanks and tabs") << QByteArray(" \t0 \t\n") << false;
        QTest::newRow("0 ended by CRLF") << QByteArray("0\r\n") << false;
        QTest::newRow("0 ended by a lone CR, more after it") << QByteArray("0\r1\n") << false;
        QTest::newRow("0 then more lines") << QByteArray("0\n1\nrunning\n") << false;
        QTest::newRow("0 without line end") << QByteArray("0") << false;
        QTest::newRow("0 between no-break and em spaces") << NoBreakSpace + "0" + EmSpace + "\n"
                                                          << false;
        QTest::newRow("0 after a byte-order mark") << ByteOrderMark + "0\n" << false;
        QTest::newRow("1") << QByteArray("1\n") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("a blank first line, 0 on the second") << QByteArray("\n0\n") << true;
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
        QCOMPARE(waitForPort(true, running ? PortPatienceMs : 300), running);
    }

    void unreadableStatusFailsAsTheConsoleFails_data()
    {
        QTest::addColumn<QByteArray>("status"); // empty: no file; "/": a directory
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("a directory") << QByteArray("/");
        QTest::newRow("not UTF-8") << QByteArray("1\xff\n");
    }
    void unreadableStatusFailsAsTheConsoleFails()
    {
        QFETCH(QByteArray, status);
        const QString path = Dir + QStringLiteral("status");
        QFile::remove(path);
        if (status == "/") {
            QVERIFY(QDir().mkdir(path));
        } else if (!status.isEmpty()) {
            writeFile(QStringLiteral("status"), status);
        }
        QCOMPARE(consoleSeesRunning(), std::optional<bool>());
        StderrCapture capture;
        QCOMPARE(restoreService(), RestoreOutcome::Failed);
        const QString text = QString::fromUtf8(capture.text());
        QDir().rmdir(path);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(path), qPrintable(text));
        QVERIFY(waitForPort(false));
        QVERIFY(!serverRuns());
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
        QTest::newRow("the redirect page")
            << redirectPage(QStringLiteral("https://example.org/test")) << RestoreOutcome::Started;
    }
    void onlyAPageThatIsNotBlankIsServed()
    {
        QFETCH(QByteArray, page);
        QFETCH(RestoreOutcome, outcome);
        writeFile(QStringLiteral("index.html"), page);
        StderrCapture capture;
        QCOMPARE(restoreService(), outcome);
        QCOMPARE(capture.text(), QByteArray());
        const bool started = outcome == RestoreOutcome::Started;
        QCOMPARE(waitForPort(true, started ? PortPatienceMs : 300), started);
    }

    void unreadablePageIsOneLine_data()
    {
        QTest::addColumn<bool>("asDirectory");
        QTest::newRow("missing") << false;
        QTest::newRow("a directory") << true;
    }
    void unreadablePageIsOneLine()
    {
        QFETCH(bool, asDirectory);
        const QString path = Dir + QStringLiteral("index.html");
        QFile::remove(path);
        if (asDirectory) {
            QVERIFY(QDir().mkdir(path));
        }
        StderrCapture capture;
        QCOMPARE(restoreService(), RestoreOutcome::Failed);
        const QString text = QString::fromUtf8(capture.text());
        QDir().rmdir(path);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(path), qPrintable(text));
        QVERIFY(!serverRuns());
    }

    void aPortServedAlreadyIsLeftAlone()
    {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::Any, 8000));
        StderrCapture capture;
        QCOMPARE(restoreService(), RestoreOutcome::PortServed);
        QCOMPARE(capture.text(), QByteArray());
        QTest::qWait(300);
        QVERIFY(!serverRuns());
    }

    void withoutThePlatformMarkerNothingStarts()
    {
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

QTEST_MAIN(TestServiceRestore)
#include "test_service_restore.moc"
