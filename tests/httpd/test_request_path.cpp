// Which request targets and paths the server accepts, and what they name.

#include "request_path.h"

#include <QtTest>
#include <string>

using namespace zorvik::httpd;

namespace {

// Copies by length, so a nul inside the text does not end it, and QCOMPARE can show both sides
// when they differ.
QByteArray bytes_of(const std::string& text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

// Borrows the bytes without copying: the QByteArray must outlive the view. The length is passed
// along, so rows with an embedded nul arrive in full.
std::string_view view_of(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A path of `segments` segments of `length` letters each, as in "/aaa/aaa".
QByteArray path_of_segments(int segments, int length)
{
    // The result has segments * (length + 1) bytes, as each segment brings its slash: 4 segments
    // of 255 letters make 4 * 256 = 1024.
    QByteArray path;
    for (int i = 0; i < segments; ++i) {
        // Neighbouring segments get different letters, starting over at "a" after 26 of them.
        path += '/' + QByteArray(length, static_cast<char>('a' + i % 26));
    }
    return path;
}

} // namespace

class RequestPathTest : public QObject
{
    Q_OBJECT

private slots:
    void resolves_decoded_paths_data();
    void resolves_decoded_paths();
    void screens_raw_targets_data();
    void screens_raw_targets();
    void decodes_percent_escapes_data();
    void decodes_percent_escapes();
    void encodes_paths_sent_back_data();
    void encodes_paths_sent_back();
};

void RequestPathTest::resolves_decoded_paths_data()
{
    // The input is what the percent decoder would hand over, not what the client sent. "relative"
    // is the expected file below the root and counts only for accepted rows.
    QTest::addColumn<QByteArray>("decoded");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("relative");

    auto accept = [](const char* name, const QByteArray& decoded, const QByteArray& relative) {
        QTest::newRow(name) << decoded << true << relative;
    };
    // A refused path has no result to compare, so the last column is left empty.
    auto refuse = [](const char* name, const QByteArray& decoded) {
        QTest::newRow(name) << decoded << false << QByteArray();
    };

    accept("root", "/", "index.html");
    accept("index page", "/index.html", "index.html");
    accept("picture in a subdirectory", "/img/logo.png", "img/logo.png");
    // A trailing slash asks for the directory's index page. Without it, as in the next row, the
    // name is passed on as it is, since this function goes by the text alone and cannot know that
    // "img" is a directory.
    accept("directory with trailing slash", "/img/", "img/index.html");
    accept("directory without trailing slash", "/img", "img");
    // No file is looked up here, so even a page's name followed by a slash gets the index name
    // appended. That no such file exists turns out only when it is opened.
    accept("trailing slash after a file name", "/index.html/", "index.html/index.html");
    accept("dots inside names", "/a.b/c.d.html", "a.b/c.d.html");
    accept("dot at the end of a name", "/name.", "name.");
    accept("space in a name", "/my page.html", "my page.html");
    accept("utf-8 name", "/страница.html", "страница.html");
    // A lax UTF-8 decoder would read each pair \xc0\xae as a dot. Here they are bytes of a name
    // like any others, so the segment is not "..".
    accept("overlong utf-8 dots are plain bytes", "/\xc0\xae\xc0\xae/x", "\xc0\xae\xc0\xae/x");
    // The text has been decoded once already. Decoding it again would turn "%25" into "%" and name
    // a different file.
    accept("percent sign left by the decoder", "/100%25", "100%25");

    refuse("parent", "/..");
    refuse("parent with slash", "/../");
    refuse("parent then etc passwd", "/../etc/passwd");
    refuse("climb past the root from a subdirectory", "/a/../../x");
    // A parent segment is refused even where the path would stay inside the root; nothing is
    // worked out or shortened.
    refuse("parent in the middle", "/a/../b");
    refuse("parent at the end", "/a/..");
    refuse("decoded %2e%2e", "/../secret.txt");
    refuse("decoded %2e%2e%2f twice", "/../../etc/passwd");
    refuse("decoded .%2e%5c", "/..\\x");
    refuse("current directory", "/.");
    refuse("current directory inside", "/a/./b");
    // Any segment that begins with a dot is refused, which covers "." and ".." as well as hidden
    // files. A dot elsewhere in the name is fine, as in "/name." above.
    refuse("three dots", "/...");
    refuse("hidden file", "/.htaccess");
    refuse("hidden directory", "/.git/config");
    // An empty segment is refused anywhere but at the very end, where a single trailing slash
    // stands for the index page.
    refuse("double slash at the start", "//etc/passwd");
    refuse("double slash inside", "/a//b");
    refuse("decoded %2f after the root", "//");
    refuse("backslash climb", "/..\\etc\\passwd");
    // A backslash is refused wherever it stands, not only next to dots, so it can never act as a
    // second kind of separator.
    refuse("backslash inside a name", "/a\\b");
    refuse("decoded %5c after parent", "/..\\secret.txt");
    refuse("backslash alone", "/\\");
    refuse("tab", "/a\tb");
    refuse("line feed", "/a\nb");
    refuse("carriage return", "/index.html\r");
    refuse("escape character", "/a\x1b[0m");
    refuse("delete character", "/a\x7f");
    // The size is given because a plain literal would end at the nul: 11 bytes of "/index.html",
    // the nul and 4 of ".png" make 16.
    refuse("embedded nul", QByteArray("/index.html\0.png", 16));
    refuse("nul right after the root", QByteArray("/\0", 2));
    refuse("empty", "");
    refuse("no leading slash", "index.html");
    refuse("absolute url form", "http://host/index.html");
    refuse("asterisk", "*");

    // 4 segments of 255 letters: 1024 bytes in all, the longest accepted.
    const QByteArray longest = path_of_segments(4, 255);
    // Checks the helper's arithmetic first, so that the length rows test the limit they claim to
    // test.
    QVERIFY(longest.size() == 1024);
    // The expected name is the path without its leading slash, so 1023 bytes of it remain.
    accept("path of the longest length", longest, longest.mid(1));
    refuse("path one byte too long", longest + "/x");
    refuse("very long path", path_of_segments(100, 100));
    accept("segment of the longest length", path_of_segments(1, 255),
           path_of_segments(1, 255).mid(1));
    // The whole path has only 257 bytes, far below the limit for a path, so it is the limit of 255
    // for one segment that refuses it.
    refuse("segment one byte too long", path_of_segments(1, 256));
}

void RequestPathTest::resolves_decoded_paths()
{
    QFETCH(QByteArray, decoded);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, relative);

    const std::optional<std::string> result = resolve_request_path(view_of(decoded));
    QCOMPARE(result.has_value(), accepted);
    if (result) {
        QCOMPARE(bytes_of(*result), relative);
        // Holds for every accepted row: the name is never empty and never absolute, so opening it
        // relative to the root directory cannot start from somewhere else.
        QVERIFY(!result->empty() && result->front() != '/');
    }
}

void RequestPathTest::screens_raw_targets_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("acceptable");

    QTest::newRow("root") << QByteArray("/") << true;
    QTest::newRow("query string") << QByteArray("/index.html?x=1&y=%20") << true;
    // This check looks at the form of the target and not at its meaning. The escapes are valid, so
    // it passes; once decoded to "/../", the path is refused by resolve_request_path().
    QTest::newRow("encoded dots are left to the path check") << QByteArray("/%2e%2e/") << true;
    QTest::newRow("upper-case encoded slash") << QByteArray("/%2E%2E%2F") << true;
    QTest::newRow("encoded line feed is left to the path check") << QByteArray("/%0a") << true;
    QTest::newRow("percent zero one") << QByteArray("/a%01") << true;
    QTest::newRow("escapes of either case") << QByteArray("/%7e%7E%c3%A4") << true;
    QTest::newRow("encoded percent") << QByteArray("/100%25") << true;
    QTest::newRow("encoded utf-8 overlong slash") << QByteArray("/%c0%af") << true;

    // The one escape refused for its value, wherever it stands. In the query this is the only
    // place to catch it here, as the path check is not given the query.
    QTest::newRow("encoded nul before an extension") << QByteArray("/index.html%00.png") << false;
    QTest::newRow("encoded nul alone") << QByteArray("/%00") << false;
    // "%00" followed by the digit "0". An escape is two digits long, so the third one cannot turn
    // it into something else.
    QTest::newRow("encoded nul followed by a digit") << QByteArray("/%000") << false;
    QTest::newRow("encoded nul in the query") << QByteArray("/?q=%00") << false;
    // Bytes above 0x7f are refused raw but accepted as escapes: the same kind of name sent as
    // "%c3%A4" passes above.
    QTest::newRow("raw utf-8 bytes") << QByteArray("/\xd1\x82\xd0\xb5") << false;
    QTest::newRow("raw overlong utf-8 slash") << QByteArray("/\xc0\xaf") << false;
    QTest::newRow("raw byte ff in the query") << QByteArray("/?q=\xff") << false;
    QTest::newRow("raw space") << QByteArray("/a b") << false;
    QTest::newRow("percent alone") << QByteArray("/%") << false;
    QTest::newRow("percent and one digit") << QByteArray("/%1") << false;
    QTest::newRow("percent and no hexadecimal") << QByteArray("/%zz") << false;
    QTest::newRow("percent and half hexadecimal") << QByteArray("/%2g") << false;
    // The escape is cut short by the end of the target, so it is refused as broken and the check
    // must not look for a digit past the last byte.
    QTest::newRow("percent zero at the end") << QByteArray("/a%0") << false;
    QTest::newRow("broken escape in the query") << QByteArray("/?q=%g0") << false;
    QTest::newRow("escape cut by the end of the query") << QByteArray("/?q=%4") << false;
    QTest::newRow("raw nul") << QByteArray("/a\0b", 4) << false;
    QTest::newRow("raw tab") << QByteArray("/a\tb") << false;
    QTest::newRow("raw start of heading") << QByteArray("/a\x01") << false;
    QTest::newRow("raw unit separator") << QByteArray("/\x1f") << false;
    QTest::newRow("raw delete") << QByteArray("/\x7f") << false;
    QTest::newRow("raw carriage return") << QByteArray("/\r") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void RequestPathTest::screens_raw_targets()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, acceptable);
    QCOMPARE(is_acceptable_request_target(view_of(raw)), acceptable);
}

void RequestPathTest::decodes_percent_escapes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("decoded");

    QTest::newRow("nothing to decode") << QByteArray("/index.html") << QByteArray("/index.html");
    QTest::newRow("encoded dots") << QByteArray("/%2e%2E/") << QByteArray("/../");
    QTest::newRow("encoded slash") << QByteArray("/a%2Fb") << QByteArray("/a/b");
    QTest::newRow("encoded space") << QByteArray("/my%20page") << QByteArray("/my page");
    QTest::newRow("encoded utf-8") << QByteArray("/%D1%82") << QByteArray("/\xd1\x82");
    // "%25" becomes "%", and decoding goes on behind it, so the "25" that follows is plain text
    // and the result is "/100%25".
    QTest::newRow("encoded percent is decoded once")
        << QByteArray("/100%2525") << QByteArray("/100%25");
    // Reading "+" as a space belongs to form data, not to paths, where it is an ordinary
    // character.
    QTest::newRow("plus stays a plus") << QByteArray("/a+b") << QByteArray("/a+b");
    // A "%" that starts no full escape is copied as it is. The decoder has no way to report an
    // error; is_acceptable_request_target() refuses such targets.
    QTest::newRow("percent at the end stays") << QByteArray("/a%") << QByteArray("/a%");
    QTest::newRow("one digit at the end stays") << QByteArray("/a%2") << QByteArray("/a%2");
    QTest::newRow("not hexadecimal stays") << QByteArray("/a%zz") << QByteArray("/a%zz");
    QTest::newRow("half hexadecimal stays") << QByteArray("/a%2g") << QByteArray("/a%2g");
}

void RequestPathTest::decodes_percent_escapes()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, decoded);
    QCOMPARE(bytes_of(percent_decode(view_of(raw))), decoded);
}

void RequestPathTest::encodes_paths_sent_back_data()
{
    QTest::addColumn<QByteArray>("decoded");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("plain path stays")
        << QByteArray("/img/logo-1_a.png") << QByteArray("/img/logo-1_a.png");
    // Each byte is escaped by itself, with upper-case digits: a space gives "%20", and the two
    // bytes of the letter give "%C3%A4".
    QTest::newRow("space and utf-8")
        << QByteArray("/~test \xc3\xa4_") << QByteArray("/~test%20%C3%A4_");
    QTest::newRow("sub-delims, colon and at stay")
        << QByteArray("/a!$&'()*+,;=:@b") << QByteArray("/a!$&'()*+,;=:@b");
    // A "%" in a name has to be escaped itself, or the receiver would take it for the start of an
    // escape.
    QTest::newRow("percent") << QByteArray("/100%") << QByteArray("/100%25");
    // Left plain, "?" would begin a query and "#" a fragment, and the path would end too early for
    // whoever reads it.
    QTest::newRow("query and fragment marks") << QByteArray("/a?b#c") << QByteArray("/a%3Fb%23c");
    QTest::newRow("what a path may not hold as is")
        << QByteArray("/\"<>\\^`{|}[]") << QByteArray("/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D");
    QTest::newRow("control characters and delete")
        << QByteArray("/\x01\x1f\x7f") << QByteArray("/%01%1F%7F");
    // The path goes into a Location field, where a raw line end would finish the field and let the
    // rest of the name pass for further header lines.
    QTest::newRow("line ends") << QByteArray("/a\r\nb") << QByteArray("/a%0D%0Ab");
    QTest::newRow("overlong utf-8") << QByteArray("/\xc0\xaf") << QByteArray("/%C0%AF");
    QTest::newRow("byte ff") << QByteArray("/\xff") << QByteArray("/%FF");
    QTest::newRow("nul") << QByteArray("/\0", 2) << QByteArray("/%00");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void RequestPathTest::encodes_paths_sent_back()
{
    QFETCH(QByteArray, decoded);
    QFETCH(QByteArray, encoded);
    const std::string result = percent_encode_path(view_of(decoded));
    QCOMPARE(bytes_of(result), encoded);
    // Decoding has to give back the exact bytes, for names that are not valid UTF-8 too. So a
    // redirect names the same file as the request that led to it.
    QCOMPARE(bytes_of(percent_decode(result)), decoded);
}

QTEST_APPLESS_MAIN(RequestPathTest)
#include "test_request_path.moc"
