// Answers to screened requests from a real document root: which status, that
// a kept reply is used exactly while the file is unchanged and is never an
// empty or half-written page, and what a file in mid-rewrite for too long
// gets: the last whole version read by this loop or another.

#include "document_root.h"
#include "file_versions.h"
#include "request_handler.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace zorvik::httpd;

namespace {

// How a file is caught in mid-rewrite.
enum class Rewrite {
    Emptied,  // cut to nothing, and left so
    HeldOpen, // open for writing in another descriptor
    Recreated // removed (and answered 404), then written empty
};

// Which loop's handler served a file whole before it was caught.
enum class Reader {
    Nobody,
    ThisLoop,
    OtherLoop // its own view of the same store of versions
};

enum class Change {
    None,               // left alone
    RewrittenTimesKept, // rewritten in place, same size, times set back
    RenamedOver,        // replaced by rename, same size and times
    Truncated,          // cut short
    GrownPastTheLimit,  // too large to keep now
    Emptied             // cut to nothing, as the console does first
};

const QByteArray kFirst = "<p>first version</p>\n";
const QByteArray kSecond = "<p>other version</p>\n"; // as long as kFirst

void write_file(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), qint64(content.size()));
}

ScreenedRequest get(const std::string& path, const std::string& query = "")
{
    ScreenedRequest request;
    request.keep_alive = true;
    request.path = path;
    request.query = query;
    return request;
}

QByteArray bytes_of(std::string_view text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

bool set_times(const QString& path, const struct stat& like)
{
    const timespec times[2] = {like.st_atim, like.st_mtim};
    return ::utimensat(AT_FDCWD, path.toUtf8().constData(), times, 0) == 0;
}

} // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Rewrite)
Q_DECLARE_METATYPE(Reader)

class RequestHandlerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_with_the_status_data();
    void answers_with_the_status();
    void keeps_replies_while_the_file_is_unchanged_data();
    void keeps_replies_while_the_file_is_unchanged();
    void asks_again_while_a_page_is_open_for_writing();
    void waits_a_little_for_a_rewrite();
    void answers_a_long_rewrite_with_the_last_whole_version_data();
    void answers_a_long_rewrite_with_the_last_whole_version();

private:
    // The first try of a new request.
    Answer answer(const ScreenedRequest& request)
    {
        RewriteWait wait;
        return handler_->answer(request, wait);
    }
    bool has_leases(const QString& path);

    QTemporaryDir directory_;
    QString root_;
    std::optional<DocumentRoot> document_root_;
    FileVersions versions_;
    std::optional<RequestHandler> handler_;
    std::optional<RequestHandler> other_handler_;
};

void RequestHandlerTest::initTestCase()
{
    QVERIFY(directory_.isValid());
    root_ = directory_.path() + "/www";
    QVERIFY(QDir().mkpath(root_ + "/img"));
    QVERIFY(QDir().mkpath(root_ + "/odd/index.html"));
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
    handler_.emplace(*document_root_, versions_);
    other_handler_.emplace(*document_root_, versions_);
    // A file changed within the last second is not kept (coarse timestamps
    // could hide a second change); these must be.
    QTest::qSleep(2100);
}

void RequestHandlerTest::answers_with_the_status_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("location"); // for 301

    QTest::newRow("the page") << "/"
                              << "" << 200 << "";
    QTest::newRow("the page by name, encoded") << "/ind%65x.html"
                                               << "?v=1" << 200 << "";
    QTest::newRow("a directory without its slash") << "/img"
                                                   << "" << 301 << "/img/";
    QTest::newRow("the query goes with the redirect") << "/img"
                                                      << "?a=1" << 301 << "/img/?a=1";
    QTest::newRow("a needless escape is not sent back") << "/im%67"
                                                        << "" << 301 << "/img/";
    QTest::newRow("a directory without index") << "/img/"
                                               << "" << 404 << "";
    QTest::newRow("an index that is a directory") << "/odd/"
                                                  << "" << 404 << "";
    QTest::newRow("a missing file") << "/missing.html"
                                    << "" << 404 << "";
    QTest::newRow("a symlink out of the root") << "/out"
                                               << "" << 404 << "";
    QTest::newRow("an encoded parent") << "/%2e%2e/secret.txt"
                                       << "" << 400 << "";
    QTest::newRow("an encoded nul") << "/index.html%00.png"
                                    << "" << 400 << "";
}

void RequestHandlerTest::answers_with_the_status()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(QString, location);

    const Answer answer = this->answer(get(path.toStdString(), query.toStdString()));
    QCOMPARE(int(answer.kind), int(Answer::Kind::Whole));
    QCOMPARE(int(code_of(answer.reply.status)), status);
    const QByteArray head = bytes_of(answer.reply.head());
    QVERIFY(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "));
    if (status == 301) {
        QVERIFY2(head.contains("\r\nLocation: " + location.toUtf8() + "\r\n"), head.constData());
    }
    // Only a missing file and a redirect keep the connection.
    QCOMPARE(answer.reply.closes, status != 200 && status != 301 && status != 404);
}

void RequestHandlerTest::keeps_replies_while_the_file_is_unchanged_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("body"); // for a whole answer

    const int whole = int(Answer::Kind::Whole);
    QTest::newRow("None") << Change::None << whole << kFirst;
    QTest::newRow("RewrittenTimesKept") << Change::RewrittenTimesKept << whole << kSecond;
    QTest::newRow("RenamedOver") << Change::RenamedOver << whole << kSecond;
    QTest::newRow("Truncated") << Change::Truncated << whole << kFirst.left(3);
    QTest::newRow("GrownPastTheLimit")
        << Change::GrownPastTheLimit << int(Answer::Kind::Streamed) << QByteArray();
    QTest::newRow("Emptied") << Change::Emptied << int(Answer::Kind::Retry) << QByteArray();
}

void RequestHandlerTest::keeps_replies_while_the_file_is_unchanged()
{
    QFETCH(Change, change);
    QFETCH(int, kind);
    QFETCH(QByteArray, body);

    const QString name = QString("page-%1.html").arg(QTest::currentDataTag());
    const QString path = root_ + "/" + name;
    const ScreenedRequest request = get("/" + name.toStdString());
    const Answer first = answer(request);
    QCOMPARE(code_of(first.reply.status), 200u);
    QCOMPARE(bytes_of(first.reply.body()), kFirst);

    struct stat before
    {
    };
    QVERIFY(::stat(path.toUtf8().constData(), &before) == 0);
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
        write_file(path, QByteArray(int(FileVersions::kMaxFileSize) + 1, 'x'));
        break;
    case Change::Emptied:
        QVERIFY(::truncate(path.toUtf8().constData(), 0) == 0);
        break;
    }

    const Answer second = answer(request);
    QCOMPARE(int(second.kind), kind);
    if (second.kind == Answer::Kind::Whole) {
        QCOMPARE(bytes_of(second.reply.body()), body);
        // The very bytes kept from the first answer, or fresh ones.
        QCOMPARE(second.reply.bytes == first.reply.bytes, change == Change::None);
    }
    if (second.kind == Answer::Kind::Streamed) {
        QCOMPARE(second.file_size, std::uint64_t(FileVersions::kMaxFileSize) + 1);
        QVERIFY(bytes_of(second.reply.head()).contains("\r\nContent-Length: 262145\r\n"));
    }
}

void RequestHandlerTest::asks_again_while_a_page_is_open_for_writing()
{
    // A writer between two writes leaves a page that looks unchanged to two
    // stats; only who holds it open for writing tells.
    const QString path = root_ + "/held.html";
    write_file(path, kFirst);
    if (!has_leases(path)) {
        QSKIP("this file system or user has no file leases");
    }
    const int writer = ::open(path.toUtf8().constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(writer >= 0);
    QCOMPARE(int(answer(get("/held.html")).kind), int(Answer::Kind::Retry));
    ::close(writer);
    const Answer closed = answer(get("/held.html"));
    QCOMPARE(int(closed.kind), int(Answer::Kind::Whole));
    QCOMPARE(bytes_of(closed.reply.body()), kFirst);
}

bool RequestHandlerTest::has_leases(const QString& path)
{
    const int probe = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
    ::fcntl(probe, F_SETLEASE, F_UNLCK);
    ::close(probe);
    return leases;
}

void RequestHandlerTest::waits_a_little_for_a_rewrite()
{
    write_file(root_ + "/waited.html", "");
    const ScreenedRequest request = get("/waited.html");
    RewriteWait wait;
    const Answer first = handler_->answer(request, wait);
    QCOMPARE(int(first.kind), int(Answer::Kind::Retry));
    QVERIFY(first.retry_after > std::chrono::milliseconds(0));
    QVERIFY(first.retry_after < std::chrono::milliseconds(100));
    // The wait began with the first try and goes on from there.
    QVERIFY(wait.since != std::chrono::steady_clock::time_point{});
    const RewriteWait began = wait;
    QCOMPARE(int(handler_->answer(request, wait).kind), int(Answer::Kind::Retry));
    QVERIFY(wait.since == began.since);
    // Written meanwhile: the next try has it.
    write_file(root_ + "/waited.html", kFirst);
    const Answer written = handler_->answer(request, wait);
    QCOMPARE(int(written.kind), int(Answer::Kind::Whole));
    QCOMPARE(bytes_of(written.reply.body()), kFirst);
}

void RequestHandlerTest::answers_a_long_rewrite_with_the_last_whole_version_data()
{
    QTest::addColumn<Rewrite>("rewrite");
    QTest::addColumn<Reader>("reader"); // served the file whole before the rewrite
    QTest::addColumn<QString>("name");

    QTest::newRow("emptied, served before")
        << Rewrite::Emptied << Reader::ThisLoop << "emptied-served";
    QTest::newRow("emptied, served by another loop")
        << Rewrite::Emptied << Reader::OtherLoop << "emptied-other";
    QTest::newRow("emptied, never served") << Rewrite::Emptied << Reader::Nobody << "emptied-new";
    QTest::newRow("held open for writing, served before")
        << Rewrite::HeldOpen << Reader::ThisLoop << "held-served";
    QTest::newRow("held open for writing, served by another loop")
        << Rewrite::HeldOpen << Reader::OtherLoop << "held-other";
    QTest::newRow("held open for writing, never served")
        << Rewrite::HeldOpen << Reader::Nobody << "held-new";
    QTest::newRow("removed, then written empty")
        << Rewrite::Recreated << Reader::ThisLoop << "recreated";
    QTest::newRow("removed as another loop saw, then written empty")
        << Rewrite::Recreated << Reader::OtherLoop << "recreated-other";
}

void RequestHandlerTest::answers_a_long_rewrite_with_the_last_whole_version()
{
    QFETCH(Rewrite, rewrite);
    QFETCH(Reader, reader);
    QFETCH(QString, name);

    const QString path = root_ + "/" + name + ".html";
    const ScreenedRequest request = get("/" + name.toStdString() + ".html");
    write_file(path, kFirst);
    if (rewrite == Rewrite::HeldOpen && !has_leases(path)) {
        QSKIP("this file system or user has no file leases");
    }
    RequestHandler& before = reader == Reader::OtherLoop ? *other_handler_ : *handler_;
    if (reader != Reader::Nobody) {
        RewriteWait first;
        QCOMPARE(bytes_of(before.answer(request, first).reply.body()), kFirst);
    }
    int writer = -1;
    switch (rewrite) {
    case Rewrite::Emptied:
        QVERIFY(::truncate(path.toUtf8().constData(), 0) == 0);
        break;
    case Rewrite::HeldOpen:
        writer = ::open(path.toUtf8().constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(writer >= 0);
        break;
    case Rewrite::Recreated: {
        QVERIFY(::unlink(path.toUtf8().constData()) == 0);
        RewriteWait gone;
        QCOMPARE(before.answer(request, gone).reply.status, Status::NotFound);
        write_file(path, "");
        break;
    }
    }

    // Within the wait it is asked again ...
    QCOMPARE(int(answer(request).kind), int(Answer::Kind::Retry));
    // ... and once the request has waited long enough, it is answered.
    RewriteWait waited{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    const Answer late = handler_->answer(request, waited);
    if (writer >= 0) {
        ::close(writer);
    }
    QCOMPARE(int(late.kind), int(Answer::Kind::Whole));
    const QByteArray head = bytes_of(late.reply.head());
    if (reader != Reader::Nobody && rewrite != Rewrite::Recreated) {
        QCOMPARE(late.reply.status, Status::Ok);
        QCOMPARE(bytes_of(late.reply.body()), kFirst);
        return;
    }
    // Nothing whole to stand in: the page that brings the browser back.
    QCOMPARE(late.reply.status, Status::ServiceUnavailable);
    QVERIFY(late.reply.closes);
    QVERIFY2(head.contains("\r\nContent-Type: text/html; charset=utf-8\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nCache-Control: no-store\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nRetry-After: 1\r\n"), head.constData());
    QVERIFY(bytes_of(late.reply.body()).contains("<meta http-equiv=\"refresh\" content=\"1\">"));
}

QTEST_APPLESS_MAIN(RequestHandlerTest)
#include "test_request_handler.moc"
