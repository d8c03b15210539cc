// Answers to screened requests from a real document root: which status,
// that a kept reply is used exactly while the file is unchanged, that an
// empty file is never a 200, and that a read whose file moved meanwhile is
// not taken for the file.

#include "document_root.h"
#include "file_snapshot.h"
#include "request_handler.h"

#include <QtTest>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace zorvik::httpd;

namespace {

enum class Change {
    None,               // left alone
    RewrittenTimesKept, // rewritten in place, same size, times set back
    RenamedOver,        // replaced by rename, same size and times
    Truncated,          // cut short
    GrownPastTheLimit,  // too large to keep now
    Emptied             // cut to nothing
};

// Both texts are 21 bytes long. A page changed from one to the other keeps its size, so the size
// cannot give the change away and the handler has to notice it by something else.
const QByteArray kFirst = "<p>first version</p>\n";
const QByteArray kSecond = "<p>other version</p>\n"; // as long as kFirst

// The kernel stamps files from a clock that ticks every 1-10 ms.
constexpr long kFileClockTickNs = 10'000'000;

// Opening with Truncate rewrites an existing file in place, so it stays the same inode. The QFile
// closes on return, which leaves no writer behind. A failed check returns from this helper alone:
// the failure is recorded, but the caller goes on.
void write_file(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// The path is taken as sent, still percent-encoded, and the query with its leading "?". The
// connection is asked to stay open, so that a reply that closes it does so because of its status
// and not because of the request.
ScreenedRequest get(const std::string& path, const std::string& query = "")
{
    ScreenedRequest request;
    request.keep_alive = true;
    request.path = path;
    request.query = query;
    return request;
}

// Copies the viewed bytes, so the result stays valid after the reply they came from is gone.
QByteArray bytes_of(std::string_view text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

struct stat stat_of(const QString& path)
{
    struct stat status
    {
    };
    if (::stat(path.toUtf8().constData(), &status) != 0) {
        qFatal("cannot stat %s", qPrintable(path));
    }
    return status;
}

// Puts back the access and modification times to the nanosecond. The inode's change time cannot be
// set this way: the system moves it to the present with this very call, so it still tells that the
// file was touched.
bool set_times(const QString& path, const struct stat& like)
{
    const timespec times[2] = {like.st_atim, like.st_mtim};
    return ::utimensat(AT_FDCWD, path.toUtf8().constData(), times, 0) == 0;
}

// Until the clock the kernel stamps files with has moved past the file's
// ctime, so that the next change of it gives it a new one.
void wait_for_a_new_timestamp(const QString& path)
{
    const timespec changed = stat_of(path).st_ctim;
    const auto ns = [](const timespec& t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    timespec now{};
    while (::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
           ns(now) <= ns(changed) + kFileClockTickNs) {
        QTest::qSleep(1);
    }
}

void assert_comes_back(const Answer& answer)
{
    QCOMPARE(int(answer.kind), int(Answer::Kind::Whole));
    QCOMPARE(answer.reply.status, Status::ServiceUnavailable);
    QVERIFY(answer.reply.closes);
    const QByteArray head = bytes_of(answer.reply.head());
    QVERIFY2(head.contains("\r\nContent-Type: text/html; charset=utf-8\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nCache-Control: no-store\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nRetry-After: 1\r\n"), head.constData());
    QVERIFY(bytes_of(answer.reply.body()).contains("<meta http-equiv=\"refresh\" content=\"1\">"));
}

} // namespace

Q_DECLARE_METATYPE(Change)

class RequestHandlerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_with_the_status_data();
    void answers_with_the_status();
    void answers_an_empty_file_with_the_page_that_comes_back();
    void keeps_replies_while_the_file_is_unchanged_data();
    void keeps_replies_while_the_file_is_unchanged();
    void keeps_no_more_than_its_cap_and_serves_the_rest_fresh();
    void takes_no_read_for_the_file_once_it_moved_data();
    void takes_no_read_for_the_file_once_it_moved();

private:
    Answer answer(const ScreenedRequest& request) { return handler_->answer(request); }

    QTemporaryDir directory_;
    QString root_;
    std::optional<DocumentRoot> document_root_;
    std::optional<RequestHandler> handler_;
};

void RequestHandlerTest::initTestCase()
{
    QVERIFY(directory_.isValid());
    root_ = directory_.path() + "/www";
    QVERIFY(QDir().mkpath(root_ + "/img"));
    QVERIFY(QDir().mkpath(root_ + "/odd/index.html"));
    QVERIFY(QDir().mkpath(root_ + "/cap"));
    write_file(root_ + "/index.html", kFirst);
    write_file(directory_.path() + "/secret.txt", "secret\n");
    QVERIFY(::symlink("../secret.txt", (root_ + "/out").toUtf8().constData()) == 0);
    for (const char* name : {"None", "RewrittenTimesKept", "RenamedOver", "Truncated",
                             "GrownPastTheLimit", "Emptied"}) {
        write_file(root_ + "/page-" + name + ".html", kFirst);
    }
    Result<DocumentRoot, int> opened = DocumentRoot::open(root_.toStdString());
    QVERIFY(opened.has_value());
    document_root_.emplace(std::move(opened).value());
    handler_.emplace(*document_root_);
}

void RequestHandlerTest::answers_with_the_status_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("location"); // for 301

    QTest::newRow("the page") << "/"
                              << "" << 200 << "";
    // "%65" is "e", so this names /index.html. The query has no say in which file is found.
    QTest::newRow("the page by name, encoded") << "/ind%65x.html"
                                               << "?v=1" << 200 << "";
    QTest::newRow("a directory without its slash") << "/img"
                                                   << "" << 301 << "/img/";
    // The slash goes between path and query: "/img" with "?a=1" becomes "/img/?a=1".
    QTest::newRow("the query goes with the redirect") << "/img"
                                                      << "?a=1" << 301 << "/img/?a=1";
    // "%67" is "g". The Location is built from the decoded path and encoded anew, so a letter that
    // needs no escape comes back plain.
    QTest::newRow("a needless escape is not sent back") << "/im%67"
                                                        << "" << 301 << "/img/";
    QTest::newRow("a directory without index") << "/img/"
                                               << "" << 404 << "";
    // The path names odd/index.html, which exists but is a directory. That counts as not found and
    // does not lead to a second redirect.
    QTest::newRow("an index that is a directory") << "/odd/"
                                                  << "" << 404 << "";
    QTest::newRow("a missing file") << "/missing.html"
                                    << "" << 404 << "";
    QTest::newRow("a symlink out of the root") << "/out"
                                               << "" << 404 << "";
    // Decodes to "/../secret.txt". The path itself is refused with 400, unlike the symlink above,
    // whose path is well formed and which is answered like a missing file.
    QTest::newRow("an encoded parent") << "/%2e%2e/secret.txt"
                                       << "" << 400 << "";
    QTest::newRow("an encoded nul") << "/index.html%00.png"
                                    << "" << 400 << "";
    QTest::newRow("an encoded nul in the query") << "/"
                                                 << "?a=%00" << 400 << "";
}

void RequestHandlerTest::answers_with_the_status()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(QString, location);

    // The local variable hides the method of the same name from its own initializer on, hence
    // "this->".
    const Answer answer = this->answer(get(path.toStdString(), query.toStdString()));
    // Redirects and errors are whole replies too; Streamed and Retry are kept for files that are
    // too large or in mid-rewrite.
    QCOMPARE(int(answer.kind), int(Answer::Kind::Whole));
    QCOMPARE(int(code_of(answer.reply.status)), status);
    const QByteArray head = bytes_of(answer.reply.head());
    QVERIFY(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "));
    // The line ends on both sides make this match the entire field, so a longer location such as
    // "/img/?a=1" would not pass for "/img/".
    if (status == 301) {
        QVERIFY2(head.contains("\r\nLocation: " + location.toUtf8() + "\r\n"), head.constData());
    }
    // Only a missing file and a redirect keep the connection.
    QCOMPARE(answer.reply.closes, status != 200 && status != 301 && status != 404);
}

void RequestHandlerTest::answers_an_empty_file_with_the_page_that_comes_back()
{
    // Never read whole before, and asked again: an empty 200 would be a
    // blank window for good.
    write_file(root_ + "/blank.html", "");
    assert_comes_back(answer(get("/blank.html")));
    assert_comes_back(answer(get("/blank.html")));
    // Written meanwhile: the next request has it.
    write_file(root_ + "/blank.html", kFirst);
    const Answer written = answer(get("/blank.html"));
    QCOMPARE(written.reply.status, Status::Ok);
    QCOMPARE(bytes_of(written.reply.body()), kFirst);
}

void RequestHandlerTest::keeps_replies_while_the_file_is_unchanged_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // for a 200 whole answer

    const int whole = int(Answer::Kind::Whole);
    QTest::newRow("None") << Change::None << whole << 200 << kFirst;
    QTest::newRow("RewrittenTimesKept") << Change::RewrittenTimesKept << whole << 200 << kSecond;
    QTest::newRow("RenamedOver") << Change::RenamedOver << whole << 200 << kSecond;
    QTest::newRow("Truncated") << Change::Truncated << whole << 200 << kFirst.left(3);
    QTest::newRow("GrownPastTheLimit")
        << Change::GrownPastTheLimit << int(Answer::Kind::Streamed) << 200 << QByteArray();
    QTest::newRow("Emptied") << Change::Emptied << whole << 503 << QByteArray();
}

void RequestHandlerTest::keeps_replies_while_the_file_is_unchanged()
{
    QFETCH(Change, change);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    const QString name = QString("page-%1.html").arg(QTest::currentDataTag());
    const QString path = root_ + "/" + name;
    const ScreenedRequest request = get("/" + name.toStdString());
    const Answer first = answer(request);
    QCOMPARE(code_of(first.reply.status), 200u);
    QCOMPARE(bytes_of(first.reply.body()), kFirst);

    const struct stat before = stat_of(path);
    wait_for_a_new_timestamp(path);
    switch (change) {
    case Change::None:
        break;
    case Change::RewrittenTimesKept:
        write_file(path, kSecond);
        QVERIFY(set_times(path, before));
        break;
    case Change::RenamedOver:
        write_file(path + ".new", kSecond);
        QVERIFY(set_times(path + ".new", before));
        QVERIFY(::rename((path + ".new").toUtf8().constData(), path.toUtf8().constData()) == 0);
        break;
    case Change::Truncated:
        QVERIFY(::truncate(path.toUtf8().constData(), 3) == 0);
        break;
    case Change::GrownPastTheLimit:
        write_file(path, QByteArray(int(RequestHandler::kMaxFileSize) + 1, 'x'));
        break;
    case Change::Emptied:
        QVERIFY(::truncate(path.toUtf8().constData(), 0) == 0);
        break;
    }

    const Answer second = answer(request);
    QCOMPARE(int(second.kind), kind);
    QCOMPARE(int(code_of(second.reply.status)), status);
    if (status == 503) {
        assert_comes_back(second);
    } else if (second.kind == Answer::Kind::Whole) {
        QCOMPARE(bytes_of(second.reply.body()), body);
        // The very bytes kept from the first answer, or fresh ones.
        QCOMPARE(second.reply.bytes == first.reply.bytes, change == Change::None);
    } else {
        QCOMPARE(second.file_size, std::uint64_t(RequestHandler::kMaxFileSize) + 1);
        QVERIFY(bytes_of(second.reply.head()).contains("\r\nContent-Length: 262145\r\n"));
    }
}

void RequestHandlerTest::keeps_no_more_than_its_cap_and_serves_the_rest_fresh()
{
    // One file more than the cap holds, each as large as a kept file may be.
    const int fitting = int(RequestHandler::kMaxKeptBytes / RequestHandler::kMaxFileSize) - 1;
    QVERIFY(fitting > 0);
    QList<QByteArray> contents;
    for (int i = 0; i <= fitting; ++i) {
        contents.append(QByteArray(int(RequestHandler::kMaxFileSize), char('a' + i % 26)));
        write_file(root_ + QString("/cap/%1.bin").arg(i), contents.last());
    }
    for (int i = 0; i <= fitting; ++i) {
        const ScreenedRequest request = get(QString("/cap/%1.bin").arg(i).toStdString());
        const Answer first = answer(request);
        const Answer second = answer(request);
        QCOMPARE(bytes_of(first.reply.body()), contents[i]);
        QCOMPARE(bytes_of(second.reply.body()), contents[i]);
        // Those read first keep their place; the one past the cap is read anew.
        QCOMPARE(second.reply.bytes == first.reply.bytes, i < fitting);
    }
}

void RequestHandlerTest::takes_no_read_for_the_file_once_it_moved_data()
{
    QTest::addColumn<QByteArray>("now"); // what the file holds when read
    QTest::addColumn<bool>("taken");

    QTest::newRow("unchanged") << kFirst << true;
    QTest::newRow("rewritten, same size") << kSecond << false;
    QTest::newRow("grown") << kFirst + kSecond << false;
    QTest::newRow("cut") << kFirst.left(5) << false;
}

void RequestHandlerTest::takes_no_read_for_the_file_once_it_moved()
{
    QFETCH(QByteArray, now);
    QFETCH(bool, taken);

    // The stat taken at the open, then the file changes before the read ends.
    const QString path = root_ + "/moving.html";
    write_file(path, kFirst);
    Result<OpenedFile, OpenFailure> opened = document_root_->open_file("moving.html");
    QVERIFY(opened.has_value());
    if (now != kFirst) {
        wait_for_a_new_timestamp(path);
        write_file(path, now);
    }
    const OpenedFile& file = opened.value();
    const Result<std::string, SnapshotFailure> read =
        take_snapshot(file.fd.get(), file.status, RequestHandler::kMaxFileSize);
    QCOMPARE(read.has_value(), taken);
    if (taken) {
        QCOMPARE(bytes_of(read.value()), kFirst);
    } else {
        QCOMPARE(read.error(), SnapshotFailure::Changed);
    }
}

// No application object is created, since the handlers are called directly and nothing waits for
// an event loop. The .moc file is included at the end because the Q_OBJECT class is defined in
// this source file and has to be complete by then.
QTEST_APPLESS_MAIN(RequestHandlerTest)
#include "test_request_handler.moc"
