// The server's watch on the console's state file: that it reads the file
// exactly as the console does (both are asked about the same contents), that
// only a rewrite after the start ends the server, and that no kind of file
// in its place makes it wait.
#include "onelinefile.h"
#include "status_file_watch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <sys/stat.h>
#include <unistd.h>

using zorvik::httpd::StatusFileWatch;

namespace {

// White space to Unicode, not to ASCII, and the mark a UTF-8 file may begin with.
const QByteArray NoBreakSpace = QByteArrayLiteral("\xc2\xa0");
const QByteArray EmSpace = QByteArrayLiteral("\xe2\x80\x83");
const QByteArray IdeographicSpace = QByteArrayLiteral("\xe3\x80\x80");
const QByteArray ByteOrderMark = QByteArrayLiteral("\xef\xbb\xbf");

void rewrite(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Past the margin within which a change may be followed by one with the same
// file times, so that the next look trusts the stat alone.
void letTheChangeSettle()
{
    QThread::msleep(static_cast<unsigned long>(StatusFileWatch::kSameTickMargin.count()) + 20);
}

} // namespace

class StatusFileWatchTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("status")); }

private slots:
    void readsTheValueAsTheConsoleDoes_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("0") << QByteArray("0\n") << true;
        QTest::newRow("0 between blanks and tabs") << QByteArray(" \t0 \t\n") << true;
        QTest::newRow("0 ended by CRLF") << QByteArray("0\r\n") << true;
        QTest::newRow("0 ended by a lone CR, more after it") << QByteArray("0\r1\n") << true;
        QTest::newRow("0 then more lines") << QByteArray("0\n1\nrunning\n") << true;
        QTest::newRow("0 without line end") << QByteArray("0") << true;
        QTest::newRow("0 between no-break and em spaces") << NoBreakSpace + "0" + EmSpace + "\n"
                                                          << true;
        QTest::newRow("0 after an ideographic space") << IdeographicSpace + "0\n" << true;
        QTest::newRow("0 after a byte-order mark") << ByteOrderMark + "0\n" << true;
        QTest::newRow("0 between two marks") << ByteOrderMark + "0" + ByteOrderMark << true;
        QTest::newRow("0, a NUL on a later line") << QByteArray("0\n\0\n", 4) << true;
        QTest::newRow("1") << QByteArray("1\n") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("a blank first line, 0 on the second") << QByteArray("\n0\n") << false;
        QTest::newRow("00") << QByteArray("00\n") << false;
        QTest::newRow("0 0") << QByteArray("0 0\n") << false;
        QTest::newRow("letter O") << QByteArray("O\n") << false;
        QTest::newRow("fullwidth digit zero") << QByteArray("\xef\xbc\x90\n") << false;
        QTest::newRow("0 and a NUL") << QByteArray("0\0\n", 3) << false;
        QTest::newRow("0, then a byte that is not UTF-8") << QByteArray("0\n\xff\n") << false;
        QTest::newRow("0, then an overlong slash") << QByteArray("0\n\xc0\xaf\n") << false;
        QTest::newRow("0, then a surrogate") << QByteArray("0\n\xed\xa0\x80\n") << false;
        QTest::newRow("0, then a cut sequence") << QByteArray("0\n\xd0") << false;
        QTest::newRow("0 between vertical tab and form feed") << QByteArray("\v0\f\n") << true;
    }
    void readsTheValueAsTheConsoleDoes()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, stopped);
        rewrite(path(), content);
        const zorvik::FileResult<QString> console = zorvik::readOneLine(path());
        QCOMPARE(console && console.value() == QLatin1String("0"), stopped);
        QCOMPARE(zorvik::httpd::is_stopped_value(content.toStdString()), stopped);
    }

    void onlyARewriteToStoppedAfterTheStartEndsTheServer_data()
    {
        QTest::addColumn<QByteArray>("atStart"); // "-": no file
        QTest::addColumn<QList<QByteArray>>("rewrites");
        QTest::addColumn<QList<bool>>("stopAfterEach");
        // The console launches the server before it stores "1".
        QTest::newRow("a Start, then a Stop")
            << QByteArray("0\n") << QList<QByteArray>{"1\n", "0\n"} << QList<bool>{false, true};
        QTest::newRow("a restore at login, then a Stop")
            << QByteArray("1\n") << QList<QByteArray>{"0\n"} << QList<bool>{true};
        QTest::newRow("0 written again over 0")
            << QByteArray("0\n") << QList<QByteArray>{"0\n"} << QList<bool>{true};
        QTest::newRow("other values run on")
            << QByteArray("1\n") << QList<QByteArray>{"", "00\n", "stopped\n", " 1 \n"}
            << QList<bool>{false, false, false, false};
        QTest::newRow("the file made where there was none")
            << QByteArray("-") << QList<QByteArray>{"0\n"} << QList<bool>{true};
    }
    void onlyARewriteToStoppedAfterTheStartEndsTheServer()
    {
        QFETCH(QByteArray, atStart);
        QFETCH(QList<QByteArray>, rewrites);
        QFETCH(QList<bool>, stopAfterEach);
        QFile::remove(path());
        if (atStart != "-") {
            rewrite(path(), atStart);
        }
        letTheChangeSettle();
        StatusFileWatch watch(path().toStdString());
        QVERIFY(!watch.stop_requested());
        for (int i = 0; i < rewrites.size(); ++i) {
            // Each write ahead of the clock's next tick, as fast as a program
            // could follow the one before: the same size may leave the same times.
            rewrite(path(), rewrites[i]);
            QCOMPARE(watch.stop_requested(), stopAfterEach[i]);
            letTheChangeSettle();
            QCOMPARE(watch.stop_requested(), stopAfterEach[i]);
        }
    }

    void aStopWrittenWithinTheTickOfTheStartIsSeen()
    {
        // "1" and then "0" with the same size, at once: the stat may be the
        // one of the start, the content is not.
        rewrite(path(), "1\n");
        StatusFileWatch watch(path().toStdString());
        rewrite(path(), "0\n");
        QVERIFY(watch.stop_requested());
    }

    void whatIsNotARegularFileNeverStopsNorWaits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO nobody writes") << "fifo";
        QTest::newRow("directory") << "directory";
        QTest::newRow("removed") << "removed";
    }
    void whatIsNotARegularFileNeverStopsNorWaits()
    {
        QFETCH(QString, kind);
        rewrite(path(), "1\n");
        StatusFileWatch watch(path().toStdString());
        QVERIFY(QFile::remove(path()));
        const QByteArray native = QFile::encodeName(path());
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (kind == QLatin1String("directory")) {
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
        }
        QVERIFY(!watch.stop_requested());
        letTheChangeSettle();
        QVERIFY(!watch.stop_requested());
        ::rmdir(native.constData());
        QFile::remove(path());
    }

    void aFileTooBigForAStateNeverStops()
    {
        rewrite(path(), "1\n");
        StatusFileWatch watch(path().toStdString());
        rewrite(path(), "0\n" + QByteArray(int(StatusFileWatch::kMaxFileSize), '\n'));
        QVERIFY(!watch.stop_requested());
    }
};

QTEST_GUILESS_MAIN(StatusFileWatchTest)
#include "test_status_file_watch.moc"
