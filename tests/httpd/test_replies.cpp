// The short answers for each status and the redirect: a status line with
// the status's code, the fields a status needs, whether the connection ends,
// a body that says the reason, bytes built once and shared.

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
    QTest::addColumn<QByteArray>("extra_field"); // one the status needs, or empty
    QTest::addColumn<bool>("closes");

    auto row = [](Status status, const QByteArray& field, bool closes) {
        QTest::newRow(QByteArray::number(code_of(status)).constData()) << status << field << closes;
    };
    // Only a file, a redirect and a missing file keep the connection.
    row(Status::Ok, "", false);
    row(Status::MovedPermanently, "", false);
    row(Status::BadRequest, "", true);
    row(Status::NotFound, "", false);
    // RFC 9110: a 405 names the methods served.
    row(Status::MethodNotAllowed, "Allow: GET, HEAD", true);
    row(Status::UriTooLong, "", true);
    row(Status::RequestHeaderFieldsTooLarge, "", true);
    row(Status::InternalServerError, "", true);
    row(Status::NotImplemented, "", true);
    row(Status::ServiceUnavailable, "Retry-After: 1", true);
    row(Status::HttpVersionNotSupported, "", true);
}

void RepliesTest::answers_each_status()
{
    QFETCH(Status, status);
    QFETCH(QByteArray, extra_field);
    QFETCH(bool, closes);

    const Reply reply = status_reply(status);
    QVERIFY(reply.status == status);
    QCOMPARE(reply.closes, closes);
    const QByteArray head = bytes_of(reply.head());
    const QByteArray code = QByteArray::number(code_of(status));
    QVERIFY2(head.startsWith("HTTP/1.1 " + code + " "), head.constData());
    QVERIFY(head.endsWith("\r\n"));
    if (!extra_field.isEmpty()) {
        QVERIFY2(head.contains("\r\n" + extra_field + "\r\n"), head.constData());
    }
    // The body is the reason phrase of the status line; its length the one announced.
    const QByteArray reason = head.mid(int(sizeof "HTTP/1.1 200 ") - 1).split('\r').first();
    QVERIFY(!reason.isEmpty());
    QCOMPARE(bytes_of(reply.body()), reason + "\n");
    QVERIFY2(head.contains("\r\nContent-Length: " + QByteArray::number(reason.size() + 1) + "\r\n"),
             head.constData());
    // Asked again, the same shared bytes: built once.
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
