// Answers to screened requests from a real document root: which status, and
// that a kept reply is used exactly while the file is unchanged and is never
// an empty or half-written page.

#include "document_root.h"
#include "reply_cache.h"
#include "request_handler.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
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

private:
    Answer answer(const ScreenedRequest& request) { return handler_->answer(request); }

    QTemporaryDir directory_;
    QString root_;
    std::optional<DocumentRoot> document_root_;
    ReplyCache cache_;
    std::optional<RequestHandler> handler_;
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
    int error = 0;
    document_root_ = DocumentRoot::open(root_.toStdString(), error);
    QVERIFY(document_root_.has_value());
    handler_.emplace(*document_root_, cache_);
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
    QTest::newRow("an encoded name goes as sent") << "/im%67"
                                                  << "" << 301 << "/im%67/";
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
    QTest::newRow("an encoded nul in the query") << "/"
                                                 << "?a=%00" << 400 << "";
}

void RequestHandlerTest::answers_with_the_status()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(QString, location);

    const Answer answer = handler_->answer(get(path.toStdString(), query.toStdString()));
    QCOMPARE(int(answer.kind), int(Answer::Kind::Whole));
    QCOMPARE(int(answer.reply.status), status);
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
    QCOMPARE(first.reply.status, 200u);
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
        write_file(path, QByteArray(int(ReplyCache::kMaxFileSize) + 1, 'x'));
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
        QCOMPARE(second.file_size, std::uint64_t(ReplyCache::kMaxFileSize) + 1);
        QVERIFY(bytes_of(second.reply.head()).contains("\r\nContent-Length: 262145\r\n"));
    }
}

void RequestHandlerTest::asks_again_while_a_page_is_open_for_writing()
{
    // A writer between two writes leaves a page that looks unchanged to two
    // stats; only who holds it open for writing tells.
    const QString path = root_ + "/held.html";
    write_file(path, kFirst);
    const int writer = ::open(path.toUtf8().constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(writer >= 0);
    const int probe = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0 || errno == EAGAIN;
    ::close(probe);
    if (!leases) {
        ::close(writer);
        QSKIP("this file system or user has no file leases");
    }
    QCOMPARE(int(answer(get("/held.html")).kind), int(Answer::Kind::Retry));
    ::close(writer);
    const Answer closed = answer(get("/held.html"));
    QCOMPARE(int(closed.kind), int(Answer::Kind::Whole));
    QCOMPARE(bytes_of(closed.reply.body()), kFirst);
}

QTEST_APPLESS_MAIN(RequestHandlerTest)
#include "test_request_handler.moc"
