// Which content type the server names for a file, by its extension.

#include "content_type.h"

#include <QtTest>
#include <string>
#include <string_view>

using namespace zorvik::httpd;

// Asks for the content type of a list of paths and compares the answer with the text expected, one
// row to a path. No file is created for them, so the rows rest on the path text alone.
class ContentTypeTest : public QObject
{
    Q_OBJECT

private slots:
    void chooses_content_types_data();
    void chooses_content_types();
};

void ContentTypeTest::chooses_content_types_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");

    const QString html = "text/html; charset=utf-8";
    // The answer for every path without a known extension, whatever the reason.
    const QString opaque = "application/octet-stream";
    QTest::newRow("index page") << "index.html" << html;
    QTest::newRow("htm in a subdirectory") << "sub/page.htm" << html;
    QTest::newRow("upper-case extension") << "img/LOGO.PNG"
                                          << "image/png";
    QTest::newRow("style sheet") << "style.css"
                                 << "text/css; charset=utf-8";
    QTest::newRow("script") << "app.js"
                            << "text/javascript; charset=utf-8";
    QTest::newRow("plain text") << "notes.txt"
                                << "text/plain; charset=utf-8";
    QTest::newRow("svg") << "img/pic.svg"
                         << "image/svg+xml";
    QTest::newRow("icon") << "favicon.ico"
                          << "image/x-icon";
    QTest::newRow("jpg") << "photo.jpg"
                         << "image/jpeg";
    QTest::newRow("jpeg mixed case") << "photo.JpEg"
                                     << "image/jpeg";
    QTest::newRow("json") << "data.json"
                          << "application/json";
    // Only what follows the last dot counts, which is also why "archive.tar.gz" is looked up as
    // gz.
    QTest::newRow("last extension counts") << "page.html.png"
                                           << "image/png";
    QTest::newRow("unknown extension") << "archive.tar.gz" << opaque;
    // The extension has to match as a whole; a compare of the first four letters would take this
    // for a page.
    QTest::newRow("extension that only starts like html") << "page.htmlx" << opaque;
    QTest::newRow("no extension") << "address" << opaque;
    // The search for the dot must not go past the last slash, or "d/file" would be taken for an
    // extension.
    QTest::newRow("dot only in the directory name") << "img.d/file" << opaque;
    // A dot that starts the name does not start an extension, although png is a known one.
    QTest::newRow("dot file name") << "img/.png" << opaque;
    QTest::newRow("trailing dot") << "file." << opaque;
}

void ContentTypeTest::chooses_content_types()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    const std::string utf8 = path.toStdString();
    const std::string_view chosen = content_type_for(utf8);
    // A string_view need not end in a NUL, so its length is passed along with the pointer.
    QCOMPARE(QString::fromUtf8(chosen.data(), static_cast<int>(chosen.size())), type);
}

QTEST_APPLESS_MAIN(ContentTypeTest)
#include "test_content_type.moc"
