// The server's watch on the console's state file: its reader runs the
// kit's shared table of one-line reads, and the watch ends the server
// exactly when the value read is "0", at every look and whatever the file
// said before, while no kind of file in its place makes it stop or wait.
// The real server, staged, ends on it too: runs in the sandbox.
#include "status_file_watch.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using zorvik::httpd::read_one_line_value;
using zorvik::httpd::StatusFileWatch;

namespace {

// Stands for a file that does not exist, and for a read that fails.
const QByteArray kMissing = "<missing>";
const QByteArray kFails = "<fails>";

// The bytes a field of the table stands for: \n \r \t \xHH \\ unescaped.
QByteArray unescape(const QByteArray& field)
{
    QByteArray bytes;
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 >= field.size()) {
            bytes += field[i];
            continue;
        }
        const char next = field[++i];
        if (next == 'n') {
            bytes += '\n';
        } else if (next == 'r') {
            bytes += '\r';
        } else if (next == 't') {
            bytes += '\t';
        } else if (next == 'x' && i + 2 < field.size()) {
            bytes += char(field.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            bytes += next;
        }
    }
    return bytes;
}

// How long a started or stopping server may take on a loaded machine.
constexpr int kPatienceMs = 20000;
// The port the server takes in the sandbox, which has a network of its own.
constexpr quint16 kPort = 8000;

bool port_answers()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void rewrite(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

} // namespace

class StatusFileWatchTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("status")); }

private slots:
    void readsTheSharedTable_data()
    {
        QTest::addColumn<QByteArray>("content"); // kMissing: no file
        QTest::addColumn<QByteArray>("value");   // kFails: the read fails
        QFile table(QStringLiteral(ONE_LINE_READS));
        QVERIFY2(table.open(QIODevice::ReadOnly), qPrintable(table.fileName()));
        int rows = 0;
        for (const QByteArray& line : table.readAll().split('\n')) {
            if (line.isEmpty() || line.startsWith('#')) {
                continue;
            }
            const QList<QByteArray> fields = line.split('\t');
            QVERIFY2(fields.size() == 3, line.constData());
            QTest::newRow(fields[0].constData())
                << (fields[1] == kMissing ? kMissing : unescape(fields[1]))
                << (fields[2] == kFails ? kFails : unescape(fields[2]));
            ++rows;
        }
        QVERIFY(rows > 0);
    }
    void readsTheSharedTable()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, value);
        QFile::remove(path());
        if (content != kMissing) {
            rewrite(path(), content);
        }
        const auto read = read_one_line_value(path().toStdString());
        QCOMPARE(read.has_value(), value != kFails);
        if (read) {
            QCOMPARE(QByteArray::fromStdString(read.value()), value);
        }
        QCOMPARE(StatusFileWatch(path().toStdString()).stop_requested(), value == "0");
    }

    void eachLookReadsTheFileAsItIsThen()
    {
        // A server started while the file says "0" ends at its first look;
        // each write, however soon after the one before and of the same
        // size, is what the next look sees.
        rewrite(path(), "0\n");
        const StatusFileWatch watch(path().toStdString());
        QVERIFY(watch.stop_requested());
        const QList<QPair<QByteArray, bool>> writes = {
            {"1\n", false}, {"0\n", true}, {"1\n", false}, {"stopped\n", false}, {" 0 \n", true}};
        for (const auto& [content, stopped] : writes) {
            rewrite(path(), content);
            QCOMPARE(watch.stop_requested(), stopped);
            QCOMPARE(watch.stop_requested(), stopped);
        }
    }

    void theServerEndsOnceTheFileSays0_data()
    {
        QTest::addColumn<bool>("zeroAtStart");
        QTest::newRow("0 before the start") << true;
        QTest::newRow("1 before the start, 0 while it serves") << false;
    }
    void theServerEndsOnceTheFileSays0()
    {
        QFETCH(bool, zeroAtStart);
        const QString program = QStandardPaths::findExecutable(QStringLiteral("zorvik-httpd"));
        QVERIFY2(!program.isEmpty(), "zorvik-httpd is not on PATH (runs in the sandbox)");
        rewrite(path(), zeroAtStart ? "0\n" : "1\n");
        QProcess server;
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start(program,
                     {QStringLiteral("--status-file"), path(), dir.path(), QString::number(kPort)});
        QVERIFY(server.waitForStarted(kPatienceMs));
        if (!zeroAtStart) {
            QTRY_VERIFY_WITH_TIMEOUT(port_answers(), kPatienceMs);
            QCOMPARE(server.state(), QProcess::Running);
            rewrite(path(), "0\n");
        }
        QVERIFY(server.waitForFinished(kPatienceMs));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
    }

    void whatIsNoStateFileNeverStopsNorWaits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO nobody writes") << "fifo";
        QTest::newRow("directory") << "directory";
        QTest::newRow("removed") << "removed";
        QTest::newRow("0 and more than a state file could hold") << "large";
        QTest::newRow("0, unreadable to this account") << "unreadable";
    }
    void whatIsNoStateFileNeverStopsNorWaits()
    {
        QFETCH(QString, kind);
        rewrite(path(), "0\n");
        const StatusFileWatch watch(path().toStdString());
        QVERIFY(watch.stop_requested());
        const QByteArray native = QFile::encodeName(path());
        QVERIFY(QFile::remove(path()));
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (kind == QLatin1String("directory")) {
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
        } else if (kind == QLatin1String("large")) {
            rewrite(path(), "0\n" + QByteArray(2 * 1024 * 1024, ' '));
        } else if (kind == QLatin1String("unreadable")) {
            rewrite(path(), "0\n");
            QCOMPARE(::chmod(native.constData(), 0), 0);
            if (::access(native.constData(), R_OK) == 0) {
                QFile::remove(path());
                QSKIP("this account reads files whatever their mode");
            }
        }
        QVERIFY(!watch.stop_requested());
        ::rmdir(native.constData());
        QFile::remove(path());
    }
};

QTEST_GUILESS_MAIN(StatusFileWatchTest)
#include "test_status_file_watch.moc"
