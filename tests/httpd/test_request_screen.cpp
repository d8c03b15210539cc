// The server's request rules, applied to raw bytes as a client sends them.

#include "request_screen.h"

#include <QtTest>
#include <string>

using namespace zorvik::httpd;

namespace {

// Only points into the bytes. The QByteArray must stay alive and unchanged while the view is in
// use.
std::string_view view_of(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArray bytes_of(const std::string& text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

// A whole request: the request line, then fields, then the empty line.
QByteArray request(const QByteArray& line, const QByteArray& fields = "Host: teacher\r\n")
{
    // The line comes without its end and each field with its own, so an empty "fields" gives a
    // request with no fields at all. The default Host keeps rows about something else from being
    // refused for lacking one.
    return line + "\r\n" + fields + "\r\n";
}

// The fields given replace the default ones, Host included; a row that is not about Host has to
// bring a valid one.
QByteArray get(const QByteArray& fields)
{
    return request("GET / HTTP/1.1", fields);
}

// What the server does with the bytes of one request: 0 for "answered from
// the document root", 1 for "waits for more", else the refusal.
struct Outcome
{
    // 0 and 1 cannot be mistaken for a refusal, as HTTP status codes have three digits. The
    // consumed count stays 0 unless a request was taken.
    unsigned status = 0;
    bool head = false;
    std::size_t consumed = 0;
    ScreenedRequest request;
};

Outcome outcome_of(const NextRequest& next)
{
    Outcome outcome;
    switch (next.state) {
    case NextRequest::State::NeedMore:
        outcome.status = 1;
        break;
    case NextRequest::State::Refused:
        outcome.status = code_of(next.refusal);
        break;
    case NextRequest::State::Ready:
        outcome.consumed = next.consumed;
        break;
    }
    // Copied in every state, not just for Ready: a refusal of a HEAD must still be known as one,
    // since its reply may not carry a body.
    outcome.request = next.request;
    outcome.head = next.request.head;
    return outcome;
}

// A new screen for each call, so nothing from an earlier request can play a part.
Outcome screen_whole(const QByteArray& raw)
{
    RequestScreen screen;
    return outcome_of(screen.next(view_of(raw)));
}

// The same bytes as they trickle in, `step` at a time, each call given all
// that came so far.
Outcome screen_in_steps(const QByteArray& raw, int step)
{
    RequestScreen screen;
    for (int given = std::min(step, int(raw.size()));;
         given = std::min(given + step, int(raw.size()))) {
        const NextRequest next = screen.next(view_of(raw).substr(0, std::size_t(given)));
        if (next.state != NextRequest::State::NeedMore || given == raw.size()) {
            return outcome_of(next);
        }
    }
}

// Compares the request even for refusals, so both ways of feeding the bytes must also leave behind
// the same path, query and flags.
bool same(const Outcome& a, const Outcome& b)
{
    return a.status == b.status && a.head == b.head && a.consumed == b.consumed &&
           a.request.keep_alive == b.request.keep_alive && a.request.http10 == b.request.http10 &&
           a.request.path == b.request.path && a.request.query == b.request.query;
}

} // namespace

class RequestScreenTest : public QObject
{
    Q_OBJECT

private slots:
    void applies_the_request_rules_data();
    void applies_the_request_rules();
    void takes_one_request_at_a_time_data();
    void takes_one_request_at_a_time();
    void starts_afresh_after_each_request();
};

void RequestScreenTest::applies_the_request_rules_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status"); // 0: answered from the document root
    QTest::addColumn<bool>("keep_alive");
    QTest::addColumn<bool>("head");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");

    auto served = [](const char* name, const QByteArray& raw, bool keep_alive,
                     const QByteArray& path = "/", const QByteArray& query = "",
                     bool head = false) {
        QTest::newRow(name) << raw << 0 << keep_alive << head << path << query;
    };
    auto refused = [](const char* name, const QByteArray& raw, int status, bool head = false) {
        QTest::newRow(name) << raw << status << false << head << QByteArray() << QByteArray();
    };
    const QByteArray long_value(16 * 1024 - 100, 'a');

    // Requests that are served, and whether the connection stays open.
    served("get over http/1.1", get("Host: teacher\r\n"), true);
    served("head", request("HEAD / HTTP/1.1"), true, "/", "", true);
    served("path and query kept as sent", request("GET /img/a%20b.png?x=1&y=%2e HTTP/1.1"), true,
           "/img/a%20b.png", "?x=1&y=%2e");
    served("connection close", get("Host: t\r\nConnection: close\r\n"), false);
    served("close among other tokens", get("Host: t\r\nConnection: foo, Close\r\n"), false);
    served("close in an old proxy's field", get("Host: t\r\nProxy-Connection: close\r\n"), false);
    served("empty elements in a list of options", get("Host: t\r\nConnection: ,, close ,\r\n"),
           false);
    served("http/1.0 without host", request("GET / HTTP/1.0", ""), false);
    served("http/1.0 asking to stay open", request("GET / HTTP/1.0", "Connection: keep-alive\r\n"),
           true);
    served("http/1.0 asking to stay open and to close",
           request("GET / HTTP/1.0", "Connection: keep-alive, close\r\n"), false);
    served("content-length zero", get("Host: t\r\nContent-Length: 0\r\n"), true);
    served("host with a port", get("Host: teacher:8000\r\n"), true);
    served("host as an ipv4 address", get("Host: 192.168.0.10:8000\r\n"), true);
    served("host as an ipv6 literal", get("Host: [fe80::1]:8000\r\n"), true);
    served("host with spaces around it", get("Host:   teacher \r\n"), true);
    served("tab inside a field value", get("Host: t\r\nX-Note: a\tb\r\n"), true);
    served("bytes beyond ascii in a value", get("Host: t\r\nX-Note: \xd0\xb0\r\n"), true);
    served("absolute form", request("GET http://teacher:8000/img/a.png?x HTTP/1.1"), true,
           "/img/a.png", "?x");
    served("absolute form with an upper-case scheme", request("GET HTTP://teacher/ HTTP/1.1"),
           true);
    served("absolute form without a path", request("GET http://teacher HTTP/1.1"), true);
    served("absolute form with only a query", request("GET http://teacher?a HTTP/1.1"), true, "/",
           "?a");
    served("escapes of either case kept as sent", request("GET /%7e%7E?a=%41 HTTP/1.1"), true,
           "/%7e%7E", "?a=%41");
    served("empty line before the request", "\r\n" + get("Host: t\r\n"), true);
    served("empty lines well within the head's limit",
           QByteArray(1000, '\r').replace("\r", "\r\n") + get("Host: t\r\n"), true);
    served("head with content-length zero",
           request("HEAD / HTTP/1.1", "Host: t\r\nContent-Length: 0\r\n"), true, "/", "", true);
    served("absolute form with the host in capitals", request("GET HTTP://TEACHER/sub/ HTTP/1.1"),
           true, "/sub/");
    served("target of the longest length",
           request("GET /" + QByteArray(RequestScreen::kMaxTargetLength - 1, 'a') + " HTTP/1.1"),
           true, "/" + QByteArray(RequestScreen::kMaxTargetLength - 1, 'a'));
    served("field section just under the limit", get("Host: t\r\nX-Big: " + long_value + "\r\n"),
           true);

    // Framing: a GET or HEAD has no body, so nothing may say it has one.
    refused("transfer-encoding chunked", get("Host: t\r\nTransfer-Encoding: chunked\r\n"), 400);
    refused("transfer-encoding without chunked", get("Host: t\r\nTransfer-Encoding: gzip\r\n"),
            400);
    refused("transfer-encoding in lower case", get("Host: t\r\ntransfer-encoding: chunked\r\n"),
            400);
    refused("transfer-encoding with an empty value", get("Host: t\r\nTransfer-Encoding: \r\n"),
            400);
    refused("transfer-encoding on head",
            request("HEAD / HTTP/1.1", "Host: t\r\nTransfer-Encoding: chunked\r\n"), 400, true);
    refused("content-length with transfer-encoding",
            get("Host: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400);
    refused("transfer-encoding before content-length",
            get("Host: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400);
    refused("two content-lengths, zero last",
            get("Host: t\r\nContent-Length: 5\r\nContent-Length: 0\r\n") + "hello", 400);
    refused("two identical content-lengths",
            get("Host: t\r\nContent-Length: 0\r\nContent-Length: 0\r\n"), 400);
    refused("two content-lengths in one field", get("Host: t\r\nContent-Length: 5, 5\r\n"), 400);
    refused("two identical content-lengths of five",
            get("Host: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n") + "hello", 400);
    refused("two content-lengths in different case",
            get("Host: t\r\ncontent-length: 0\r\nContent-Length: 42\r\n"), 400);
    refused("content-length not a number", get("Host: t\r\nContent-Length: five\r\n"), 400);
    refused("negative content-length", get("Host: t\r\nContent-Length: -1\r\n"), 400);
    refused("two different content-lengths",
            get("Host: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n"), 400);
    refused("a body", get("Host: t\r\nContent-Length: 5\r\n") + "hello", 400);
    refused("content-length with a sign", get("Host: t\r\nContent-Length: +0\r\n"), 400);
    refused("content-length of twenty digits",
            get("Host: t\r\nContent-Length: 99999999999999999999\r\n"), 400);
    refused("head with a body", request("HEAD / HTTP/1.1", "Host: t\r\nContent-Length: 1\r\n"), 400,
            true);
    refused("head without host", request("HEAD / HTTP/1.1", ""), 400, true);
    refused("head with a folded line", request("HEAD / HTTP/1.1", "Host: t\r\n x\r\n"), 400, true);
    refused("head over http/1.2", request("HEAD / HTTP/1.2"), 505, true);

    // Host.
    refused("http/1.1 without host", get(""), 400);
    // Connection: one message read one way by every box on the path.
    refused("connection options that are no tokens", get("Host: t\r\nConnection: cl[se\r\n"), 400);
    refused("a space inside a connection option", get("Host: t\r\nConnection: keep alive\r\n"),
            400);

    refused("two hosts", get("Host: a\r\nHost: a\r\n"), 400);
    refused("two different hosts", get("Host: a\r\nHost: b\r\n"), 400);
    refused("host with a space", get("Host: teacher pc\r\n"), 400);
    refused("empty host", get("Host: \r\n"), 400);
    refused("host with a path", get("Host: a/b\r\n"), 400);
    refused("host with user information", get("Host: user@teacher\r\n"), 400);
    refused("host with a bad port", get("Host: teacher:80a\r\n"), 400);
    refused("host with an unclosed ipv6 literal", get("Host: [fe80::1\r\n"), 400);
    refused("invalid host on http/1.0", request("GET / HTTP/1.0", "Host: a b\r\n"), 400);
    refused("two hosts on http/1.0", request("GET / HTTP/1.0", "Host: a\r\nHost: b\r\n"), 400);

    // Field lines.
    refused("obs-fold with a space", get("Host: t\r\nX-A: a\r\n b\r\n"), 400);
    refused("obs-fold with a tab", get("Host: t\r\nX-A: a\r\n\tb\r\n"), 400);
    refused("obs-fold on the first field", get(" Host: t\r\n"), 400);
    refused("obs-fold continuing host", get("Host: t\r\n .example.org\r\n"), 400);
    refused("space before the colon", get("Host : t\r\n"), 400);
    refused("space before the colon of another field", get("Host: t\r\nX-A : 1\r\n"), 400);
    refused("space in a field name", get("Host: t\r\nX A: 1\r\n"), 400);
    refused("field name beyond ascii", get("Host: t\r\nX-\xd0\x97: 1\r\n"), 400);
    refused("nul in a field name", get(QByteArray("Host: t\r\nX-\0A: 1\r\n", 18)), 400);
    refused("bad character in a field name", get("Host: t\r\nX(A): 1\r\n"), 400);
    refused("field without a colon", get("Host: t\r\nNoColon\r\n"), 400);
    refused("empty field name", get("Host: t\r\n: value\r\n"), 400);
    refused("control character in a value", get("Host: t\r\nX-A: a\x01z\r\n"), 400);
    refused("nul in a value", get(QByteArray("Host: t\r\nX-A: a\0z\r\n", 19)), 400);
    refused("delete in a value", get("Host: t\r\nX-A: a\x7fz\r\n"), 400);
    refused("bare carriage return in a field", get("Host: t\r\nX-A: a\rz\r\n"), 400);
    refused("line feeds alone", "GET / HTTP/1.1\nHost: t\n\n", 400);
    refused("a field line ended by a line feed alone", "GET / HTTP/1.1\r\nHost: t\n\r\n", 400);

    // The request line.
    refused("nul in the target", request(QByteArray("GET /a\0b HTTP/1.1", 17)), 400);
    refused("control character in the target", request("GET /a\x01 HTTP/1.1"), 400);
    refused("delete in the target", request("GET /a\x7f HTTP/1.1"), 400);
    refused("tab in the target", request("GET /a\tb HTTP/1.1"), 400);
    refused("nul in the method", request(QByteArray("G\0ET / HTTP/1.1", 15)), 400);
    refused("a line of nul bytes", QByteArray("\0\0\0\r\n\r\n", 7), 400);
    refused("space in the target", request("GET /a b HTTP/1.1"), 400);
    // Only ASCII in a target: a raw UTF-8 name is no name a client may send.
    refused("raw utf-8 in the target", request("GET /\xd1\x82\xd0\xb5.html HTTP/1.1"), 400);
    refused("raw utf-8 beside an escape", request("GET /~test%20\xc3\xa4_ HTTP/1.1"), 400);
    refused("overlong utf-8 slash in the target", request("GET /\xc0\xaf HTTP/1.1"), 400);
    refused("overlong utf-8 dots in the target",
            request("GET /\xc0\xae\xc0\xae/secret.txt HTTP/1.1"), 400);
    refused("byte beyond ascii in the query", request("GET /?q=\xff HTTP/1.1"), 400);
    refused("raw utf-8 in an absolute-form host", request("GET http://t\xc3\xa4/ HTTP/1.1"), 400);
    refused("raw utf-8 on head", request("HEAD /\xd1\x82 HTTP/1.1"), 400, true);
    // A "%" that begins no escape: no one decoding of it.
    refused("percent alone", request("GET /% HTTP/1.1"), 400);
    refused("percent and one digit", request("GET /%1 HTTP/1.1"), 400);
    refused("percent and no hexadecimal", request("GET /%zz HTTP/1.1"), 400);
    refused("percent and half hexadecimal", request("GET /a%2g.html HTTP/1.1"), 400);
    refused("broken escape in the query", request("GET /img?a=%zz HTTP/1.1"), 400);
    refused("percent at the end of the query", request("GET /?a=100% HTTP/1.1"), 400);
    refused("broken escape on head", request("HEAD /% HTTP/1.1"), 400, true);
    refused("encoded nul", request("GET /index.html%00.png HTTP/1.1"), 400);
    // The query too: it is sent back in a redirect.
    refused("encoded nul in the query", request("GET /img?a=%00 HTTP/1.1"), 400);
    refused("absolute form with another scheme", request("GET https://teacher/ HTTP/1.1"), 400);
    refused("absolute form with ftp", request("GET ftp://teacher/ HTTP/1.1"), 400);
    refused("absolute form with user information", request("GET http://u@teacher/ HTTP/1.1"), 400);
    refused("asterisk form", request("GET * HTTP/1.1"), 400);
    refused("target without a slash", request("GET index.html HTTP/1.1"), 400);
    refused("two spaces after the method", request("GET  / HTTP/1.1"), 400);
    refused("no version", "GET /\r\n\r\n", 400);
    refused("garbage", "GARBAGE\r\n\r\n", 400);
    refused("garbage after empty lines", "\r\n\r\n\r\nGARBAGE\r\n\r\n", 400);
    refused("method alone", "GET\r\n\r\n", 400);
    refused("a word after the version", request("GET / HTTP/1.1 extra"), 400);
    refused("a line feed alone ending the request line", "GET / HTTP/1.1\nHost: t\r\n\r\n", 400);
    refused("a bare carriage return before the request line", "\rGET / HTTP/1.1\r\n\r\n", 400);
    refused("lower-case protocol name", request("GET / http/1.1"), 400);
    refused("unknown protocol", request("GET / FOO/1.1"), 400);
    refused("version with two digits", request("GET / HTTP/1.10"), 400);
    refused("http/1.2", request("GET / HTTP/1.2"), 505);
    refused("http/2.0", request("GET / HTTP/2.0"), 505);
    refused("http/0.9", request("GET / HTTP/0.9"), 505);
    refused("target one byte too long",
            request("GET /" + QByteArray(RequestScreen::kMaxTargetLength, 'a') + " HTTP/1.1"), 414);
    refused("target of 100 KiB", request("GET /" + QByteArray(100 * 1024, 'a') + " HTTP/1.1"), 414);
    refused("field section just over the limit",
            get("Host: t\r\nX-Big: " + long_value + QByteArray(100, 'a') + "\r\n"), 431);
    refused("field section of 40 KiB",
            get("Host: t\r\nX-Big: " + QByteArray(40 * 1024, 'a') + "\r\n"), 431);

    // Methods.
    refused("unknown method", request("BREW / HTTP/1.1"), 501);
    refused("methods are case-sensitive", request("get / HTTP/1.1"), 501);
    refused("post", request("POST / HTTP/1.1"), 405);
    refused("post with a large body",
            get("Host: t\r\nContent-Length: 100000000\r\n").replace(0, 3, "POST"), 405);
    refused("put", request("PUT / HTTP/1.1"), 405);
    refused("delete", request("DELETE / HTTP/1.1"), 405);
    refused("patch", request("PATCH / HTTP/1.1"), 405);
    refused("options", request("OPTIONS * HTTP/1.1"), 405);
    refused("trace", request("TRACE / HTTP/1.1"), 405);
    refused("connect", request("CONNECT teacher:443 HTTP/1.1"), 405);
}

void RequestScreenTest::applies_the_request_rules()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(bool, keep_alive);
    QFETCH(bool, head);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, query);

    const Outcome outcome = screen_whole(raw);
    QCOMPARE(int(outcome.status), status);
    // A refusal of a HEAD carries no body either.
    QCOMPARE(outcome.head, head);
    if (status == 0) {
        // Rows that are served hold one request and nothing after it, so all bytes must be taken,
        // leading empty lines included.
        QCOMPARE(int(outcome.consumed), raw.size());
        QCOMPARE(outcome.request.keep_alive, keep_alive);
        QCOMPARE(bytes_of(outcome.request.path), path);
        QCOMPARE(bytes_of(outcome.request.query), query);
    }
    // Trickled in, the same request, however the reads split it.
    for (const int step : {1, 7}) {
        // With a step of 1 every possible cut is met, also between a carriage return and its line
        // feed; a step of 7 brings several bytes and at times parts of two lines at once. The
        // message names the step that differed.
        QVERIFY2(same(screen_in_steps(raw, step), outcome), qPrintable(QString::number(step)));
    }
}

void RequestScreenTest::takes_one_request_at_a_time_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("status"); // 0: a request taken, 1: waits for more
    QTest::addColumn<int>("consumed");

    const QByteArray whole = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    const QByteArray empty_lines =
        QByteArray(int(RequestScreen::kMaxHead) / 2, '\r').replace("\r", "\r\n");

    QTest::newRow("nothing yet") << QByteArray() << 1 << 0;
    QTest::newRow("half a request line") << QByteArray("GET / HT") << 1 << 0;
    QTest::newRow("no empty line yet") << QByteArray("GET / HTTP/1.1\r\nHost: t\r\n") << 1 << 0;
    QTest::newRow("cut inside the final line") << whole.left(whole.size() - 1) << 1 << 0;
    QTest::newRow("whole") << whole << 0 << whole.size();
    QTest::newRow("pipelined: the first of two") << whole + whole << 0 << whole.size();
    QTest::newRow("empty lines before it") << "\r\n\n" + whole << 0 << whole.size() + 3;
    QTest::newRow("only empty lines") << QByteArray("\r\n\r\n") << 1 << 0;
    QTest::newRow("a tls hello") << QByteArray("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11)
                                 << 1 << 0;
    // Empty lines count toward the head: a client sending nothing else is
    // refused once past the limit, not buffered without end.
    QTest::newRow("empty lines up to the head's limit") << empty_lines << 1 << 0;
    QTest::newRow("empty lines past the head's limit") << empty_lines + "\r\n" << 400 << 0;
    QTest::newRow("line feeds past the head's limit")
        << QByteArray(int(RequestScreen::kMaxHead) + 1, '\n') << 400 << 0;
    QTest::newRow("empty lines that leave no room for the request")
        << empty_lines.left(empty_lines.size() - 10) + whole << 400 << 0;
    QTest::newRow("a request line past its limit")
        << "GET /" + QByteArray(RequestScreen::kMaxRequestLine, 'a') << 414 << 0;
    QTest::newRow("a method past the line's limit")
        << QByteArray(int(RequestScreen::kMaxRequestLine) + 1, 'G') << 400 << 0;
    // The target had not run past its limit where the line did: bytes after
    // the line's limit do not make it 414, however they are read.
    QTest::newRow("a long method and a target that the line's limit cuts")
        << QByteArray(4000, 'G') + " /" + QByteArray(8300, 'a') + "\r\n\r\n"
        << 400 << 0;
    QTest::newRow("fields past the limit")
        << "GET / HTTP/1.1\r\nX: " + QByteArray(RequestScreen::kMaxHead, 'a') << 431 << 0;
}

void RequestScreenTest::takes_one_request_at_a_time()
{
    QFETCH(QByteArray, received);
    QFETCH(int, status);
    QFETCH(int, consumed);

    const Outcome outcome = screen_whole(received);
    QCOMPARE(int(outcome.status), status);
    QCOMPARE(int(outcome.consumed), consumed);
    // One byte at a time, the pipelined row is decided when its first request is complete. The
    // screen must not need a look at the second to get there.
    QVERIFY(same(screen_in_steps(received, 1), outcome));
}

void RequestScreenTest::starts_afresh_after_each_request()
{
    // Pipelined: the caller drops what the screen took, and the same screen
    // takes the next request from the bytes left.
    const QByteArray first = "\r\nGET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    // Differs from the first in method, version, path and query, so anything carried over from it
    // would show.
    const QByteArray second = "HEAD /b?c HTTP/1.0\r\n\r\n";
    const QByteArray both = first + second;
    RequestScreen screen;
    // Both requests are in view, but only the first is taken: 49 bytes, counting the empty line
    // before it.
    const NextRequest one = screen.next(view_of(both));
    QCOMPARE(int(one.state), int(NextRequest::State::Ready));
    QCOMPARE(int(one.consumed), first.size());
    QCOMPARE(bytes_of(one.request.path), QByteArray("/a"));
    // The view must begin right behind what was taken. After a finished request the screen counts
    // from the start of the bytes it is given.
    const NextRequest two = screen.next(view_of(both).substr(one.consumed));
    QCOMPARE(int(two.state), int(NextRequest::State::Ready));
    QCOMPARE(int(two.consumed), second.size());
    // An HTTP/1.0 request without a Connection field does not stay open. It is also served without
    // a Host, so the one of the first request is neither needed nor remembered.
    QVERIFY(two.request.head && two.request.http10 && !two.request.keep_alive);
    QCOMPARE(bytes_of(two.request.path), QByteArray("/b"));
    QCOMPARE(bytes_of(two.request.query), QByteArray("?c"));
}

// The screen works on bytes in memory alone, so no application object or event loop is set up.
QTEST_APPLESS_MAIN(RequestScreenTest)
#include "test_request_screen.moc"
