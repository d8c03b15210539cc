// The short answers for each status and the redirect, byte for byte where
// it matters: the status line, the fields a status needs, whether the
// connection ends.

#include "replies.h"

#include <QtTest>

using namespace zorvik::httpd;

Q_DECLARE_METATYPE(Status)

namespace {

QByteArray bytes_of(std::string_view text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

} // namespace

class RepliesTest : public QObject
{
    Q_OBJECT

private slots:
    void answers_each_status_data();
    void answers_each_status();
    void redirects_to_the_location_given();
};

void RepliesTest::answers_each_status_data()
{
    QTest::addColumn<Status>("status");
    QTest::addColumn<QByteArray>("status_line");
    QTest::addColumn<QByteArray>("extra_field"); // one the status needs, or empty
    QTest::addColumn<bool>("closes");

    auto row = [](Status status, const QByteArray& line, const QByteArray& field, bool closes) {
        QTest::newRow(line.constData()) << status << line << field << closes;
    };
    row(Status::Ok, "HTTP/1.1 200 OK", "", false);
    row(Status::MovedPermanently, "HTTP/1.1 301 Moved Permanently", "", false);
    row(Status::BadRequest, "HTTP/1.1 400 Bad Request", "", true);
    row(Status::NotFound, "HTTP/1.1 404 Not Found", "", false);
    row(Status::MethodNotAllowed, "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD", true);
    row(Status::UriTooLong, "HTTP/1.1 414 URI Too Long", "", true);
    row(Status::RequestHeaderFieldsTooLarge, "HTTP/1.1 431 Request Header Fields Too Large", "",
        true);
    row(Status::InternalServerError, "HTTP/1.1 500 Internal Server Error", "", true);
    row(Status::NotImplemented, "HTTP/1.1 501 Not Implemented", "", true);
    row(Status::ServiceUnavailable, "HTTP/1.1 503 Service Unavailable", "Retry-After: 1", true);
    row(Status::HttpVersionNotSupported, "HTTP/1.1 505 HTTP Version Not Supported", "", true);
}

void RepliesTest::answers_each_status()
{
    QFETCH(Status, status);
    QFETCH(QByteArray, status_line);
    QFETCH(QByteArray, extra_field);
    QFETCH(bool, closes);

    const Reply reply = status_reply(status);
    QVERIFY(reply.status == status);
    QCOMPARE(reply.closes, closes);
    const QByteArray head = bytes_of(reply.head());
    QVERIFY2(head.startsWith(status_line + "\r\n"), head.constData());
    QVERIFY(head.endsWith("\r\n"));
    if (!extra_field.isEmpty()) {
        QVERIFY2(head.contains("\r\n" + extra_field + "\r\n"), head.constData());
    }
    // The body names the status; its length is the one announced.
    const QByteArray reason = status_line.mid(int(sizeof "HTTP/1.1 200 ") - 1);
    QCOMPARE(bytes_of(reply.body()), reason + "\n");
    QVERIFY2(head.contains("\r\nContent-Length: " + QByteArray::number(reason.size() + 1) + "\r\n"),
             head.constData());
    // Asked again, the same shared bytes.
    QCOMPARE(status_reply(status).bytes->data(), reply.bytes->data());
}

void RepliesTest::redirects_to_the_location_given()
{
    const Reply reply = redirect_reply("/~test%20%C3%A4_/?a=1");
    QVERIFY(reply.status == Status::MovedPermanently);
    QVERIFY(!reply.closes);
    const QByteArray head = bytes_of(reply.head());
    QVERIFY2(head.startsWith("HTTP/1.1 301 Moved Permanently\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nLocation: /~test%20%C3%A4_/?a=1\r\n"), head.constData());
}

QTEST_APPLESS_MAIN(RepliesTest)
#include "test_replies.moc"
