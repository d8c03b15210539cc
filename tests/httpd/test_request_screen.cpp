// The server's request rules, applied to raw bytes as a client sends them.

#include "request_screen.h"

#include <QtTest>
#include <string>

using namespace zorvik::httpd;

namespace {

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
    return line + "\r\n" + fields + "\r\n";
}

QByteArray get(const QByteArray& fields)
{
    return request("GET / HTTP/1.1", fields);
}

// What the server does with a request that arrived whole: 0 for "answered
// from the document root", else the refusal.
struct Outcome
{
    unsigned status = 0;
    bool head = false;
    ScreenedRequest request;
};

Outcome screen_whole(const QByteArray& raw)
{
    const Framing framing = RequestScreen::frame(view_of(raw));
    Outcome outcome;
    if (framing.state == Framing::State::TooLarge) {
        outcome.status = code_of(framing.refusal);
        return outcome;
    }
    if (framing.state != Framing::State::Complete) {
        outcome.status = 1; // not whole: never expected below
        return outcome;
    }
    const ScreenResult result =
        RequestScreen::screen(view_of(raw).substr(framing.skipped, framing.length));
    if (!result) {
        outcome.status = code_of(result.error().status);
        outcome.head = result.error().head;
        return outcome;
    }
    outcome.request = result.value();
    outcome.head = outcome.request.head;
    return outcome;
}

} // namespace

class RequestScreenTest : public QObject
{
    Q_OBJECT

private slots:
    void applies_the_request_rules_data();
    void applies_the_request_rules();
    void frames_header_blocks_data();
    void frames_header_blocks();
    void resumes_where_it_stopped_looking();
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
    served("http/1.0 without host", request("GET / HTTP/1.0", ""), false);
    served("http/1.0 asking to stay open", request("GET / HTTP/1.0", "Connection: keep-alive\r\n"),
           true);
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
    served("target of the longest length",
           request("GET /" + QByteArray(RequestScreen::kMaxTargetLength - 1, 'a') + " HTTP/1.1"),
           true, "/" + QByteArray(RequestScreen::kMaxTargetLength - 1, 'a'));
    served("field section just under the limit", get("Host: t\r\nX-Big: " + long_value + "\r\n"),
           true);

    // Framing: a GET or HEAD has no body, so nothing may say it has one.
    refused("transfer-encoding chunked", get("Host: t\r\nTransfer-Encoding: chunked\r\n"), 400);
    refused("transfer-encoding without chunked", get("Host: t\r\nTransfer-Encoding: gzip\r\n"),
            400);
    refused("content-length with transfer-encoding",
            get("Host: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400);
    refused("two identical content-lengths",
            get("Host: t\r\nContent-Length: 0\r\nContent-Length: 0\r\n"), 400);
    refused("two content-lengths in one field", get("Host: t\r\nContent-Length: 5, 5\r\n"), 400);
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
    refused("two hosts", get("Host: a\r\nHost: a\r\n"), 400);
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
    refused("space before the colon", get("Host : t\r\n"), 400);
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
    refused("space in the target", request("GET /a b HTTP/1.1"), 400);
    // Only ASCII in a target: a raw UTF-8 name is no name a client may send.
    refused("raw utf-8 in the target", request("GET /\xd1\x82\xd0\xb5.html HTTP/1.1"), 400);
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
    refused("absolute form with another scheme", request("GET https://teacher/ HTTP/1.1"), 400);
    refused("absolute form with user information", request("GET http://u@teacher/ HTTP/1.1"), 400);
    refused("asterisk form", request("GET * HTTP/1.1"), 400);
    refused("target without a slash", request("GET index.html HTTP/1.1"), 400);
    refused("two spaces after the method", request("GET  / HTTP/1.1"), 400);
    refused("no version", "GET /\r\n\r\n", 400);
    refused("garbage", "GARBAGE\r\n\r\n", 400);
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
        QCOMPARE(outcome.request.keep_alive, keep_alive);
        QCOMPARE(bytes_of(outcome.request.path), path);
        QCOMPARE(bytes_of(outcome.request.query), query);
    }
}

void RequestScreenTest::frames_header_blocks_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("length");

    const int need_more = int(Framing::State::NeedMore);
    const int complete = int(Framing::State::Complete);
    const int too_large = int(Framing::State::TooLarge);
    const QByteArray whole = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

    QTest::newRow("nothing yet") << QByteArray() << need_more << 0 << 0;
    QTest::newRow("half a request line") << QByteArray("GET / HT") << need_more << 0 << 0;
    QTest::newRow("no empty line yet")
        << QByteArray("GET / HTTP/1.1\r\nHost: t\r\n") << need_more << 0 << 0;
    QTest::newRow("cut inside the final line")
        << whole.left(whole.size() - 1) << need_more << 0 << 0;
    QTest::newRow("whole") << whole << complete << 0 << whole.size();
    QTest::newRow("pipelined: the first of two") << whole + whole << complete << 0 << whole.size();
    QTest::newRow("empty lines before it") << "\r\n\n" + whole << complete << 3 << whole.size();
    QTest::newRow("only empty lines") << QByteArray("\r\n\r\n") << need_more << 4 << 0;
    QTest::newRow("ended by line feeds alone")
        << QByteArray("GET / HTTP/1.1\nHost: t\n\n") << complete << 0 << 24;
    QTest::newRow("a tls hello") << QByteArray("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11)
                                 << need_more << 0 << 0;
    QTest::newRow("a request line past its limit")
        << "GET /" + QByteArray(RequestScreen::kMaxRequestLine, 'a') << too_large << 0 << 0;
    QTest::newRow("fields past the limit")
        << "GET / HTTP/1.1\r\nX: " + QByteArray(RequestScreen::kMaxHeaderBlock, 'a') << too_large
        << 0 << 0;
}

void RequestScreenTest::frames_header_blocks()
{
    QFETCH(QByteArray, received);
    QFETCH(int, state);
    QFETCH(int, skipped);
    QFETCH(int, length);

    const Framing framing = RequestScreen::frame(view_of(received));
    QCOMPARE(int(framing.state), state);
    QCOMPARE(int(framing.skipped), skipped);
    if (framing.state == Framing::State::Complete) {
        QCOMPARE(int(framing.length), length);
    }
}

void RequestScreenTest::resumes_where_it_stopped_looking()
{
    // A request arriving byte by byte: each call looks only at what is new,
    // and the end is found exactly where the whole request ends.
    const QByteArray whole = "GET / HTTP/1.1\r\nHost: t\r\nX-A: b\r\n\r\n";
    std::size_t scanned = 0;
    for (int size = 1; size < whole.size(); ++size) {
        const Framing framing = RequestScreen::frame(view_of(whole.left(size)), scanned);
        QCOMPARE(int(framing.state), int(Framing::State::NeedMore));
        QVERIFY(framing.scanned >= scanned);
        QVERIFY(framing.scanned <= std::size_t(size));
        scanned = framing.scanned;
    }
    const Framing framing = RequestScreen::frame(view_of(whole), scanned);
    QCOMPARE(int(framing.state), int(Framing::State::Complete));
    QCOMPARE(int(framing.length), whole.size());
}

QTEST_APPLESS_MAIN(RequestScreenTest)
#include "test_request_screen.moc"
