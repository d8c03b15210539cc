// The store of file versions the server's loops share: what one loop keeps
// or forgets every loop sees at its next look, and the cap on its bytes
// keeps the files read first in place, never an older version of a file.

#include "file_versions.h"

#include <QtTest>
#include <string>

using namespace zorvik::httpd;

namespace {

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// A version of `size` body bytes; `inode` tells versions apart.
FileVersions::Version version(std::size_t size, ino_t inode, bool settled = true)
{
    FileIdentity identity;
    identity.inode = inode;
    identity.size = static_cast<off_t>(size);
    return {identity, file_reply("text/html; charset=utf-8", std::string(size, 'x')), settled};
}

// The inode of the version `view` finds for `path`, 0 for none.
ino_t found(FileVersions::View& view, const std::string& path)
{
    const FileVersions::Version* kept = view.find(path);
    return kept == nullptr ? 0 : kept->identity.inode;
}

} // namespace

class FileVersionsTest : public QObject
{
    Q_OBJECT

private slots:
    void every_loop_sees_what_one_keeps_or_forgets();
    void keeps_a_version_read_again_only_if_it_differs_data();
    void keeps_a_version_read_again_only_if_it_differs();
    void a_new_file_past_the_cap_is_not_kept();
    void a_version_past_the_cap_drops_the_older_one();
    void room_comes_back_as_versions_go_or_shrink_data();
    void room_comes_back_as_versions_go_or_shrink();
};

void FileVersionsTest::every_loop_sees_what_one_keeps_or_forgets()
{
    FileVersions store;
    FileVersions::View one(store);
    FileVersions::View other(store);
    QCOMPARE(found(other, "index.html"), ino_t(0));

    one.keep("index.html", version(100, 1, false));
    const FileVersions::Version* seen = other.find("index.html");
    QVERIFY(seen != nullptr);
    QCOMPARE(seen->identity.inode, ino_t(1));
    QVERIFY(!seen->settled);
    QCOMPARE(seen->reply.body().size(), std::size_t{100});

    // A newer version read by the other loop replaces it for both.
    other.keep("index.html", version(120, 2));
    QCOMPARE(found(one, "index.html"), ino_t(2));
    QVERIFY(one.find("index.html")->settled);
    one.keep("img/logo.png", version(10, 3));
    QCOMPARE(found(other, "index.html"), ino_t(2));
    QCOMPARE(found(other, "img/logo.png"), ino_t(3));

    other.forget("index.html");
    QCOMPARE(found(one, "index.html"), ino_t(0));
    QCOMPARE(found(one, "img/logo.png"), ino_t(3));
    // Forgetting what is not kept changes nothing.
    one.forget("missing.html");
    QCOMPARE(found(other, "img/logo.png"), ino_t(3));
}

void FileVersionsTest::keeps_a_version_read_again_only_if_it_differs_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("settled");
    QTest::addColumn<bool>("replaced");

    QTest::newRow("the same bytes, still settling")
        << QByteArray("<p>page</p>\n") << false << false;
    QTest::newRow("other bytes of the same size and times")
        << QByteArray("<p>next</p>\n") << false << true;
    QTest::newRow("the same bytes, settled now") << QByteArray("<p>page</p>\n") << true << true;
}

void FileVersionsTest::keeps_a_version_read_again_only_if_it_differs()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, settled);
    QFETCH(bool, replaced);

    FileVersions store;
    FileVersions::View one(store);
    FileVersions::View other(store);
    FileVersions::Version first = version(0, 1, false);
    first.reply = file_reply("text/html; charset=utf-8", "<p>page</p>\n");
    one.keep("index.html", first);
    FileVersions::Version again = first;
    again.reply = file_reply("text/html; charset=utf-8", body.toStdString());
    again.settled = settled;
    other.keep("index.html", again);

    const FileVersions::Version* kept = one.find("index.html");
    QVERIFY(kept != nullptr);
    QCOMPARE(kept->reply.bytes == again.reply.bytes, replaced);
    QCOMPARE(QByteArray::fromStdString(std::string(kept->reply.body())), body);
    QCOMPARE(kept->settled, settled);
}

void FileVersionsTest::a_new_file_past_the_cap_is_not_kept()
{
    FileVersions store;
    FileVersions::View view(store);
    view.keep("index.html", version(1000, 1));
    view.keep("a.bin", version(FileVersions::kMaxBytes - 2 * kMiB, 2));
    view.keep("b.bin", version(3 * kMiB, 3));
    QCOMPARE(found(view, "b.bin"), ino_t(0));
    QCOMPARE(found(view, "index.html"), ino_t(1));
    QCOMPARE(found(view, "a.bin"), ino_t(2));
    // Nor is one larger than the whole store.
    view.keep("huge.bin", version(FileVersions::kMaxBytes + 1, 4));
    QCOMPARE(found(view, "huge.bin"), ino_t(0));
    QCOMPARE(found(view, "index.html"), ino_t(1));
}

void FileVersionsTest::a_version_past_the_cap_drops_the_older_one()
{
    FileVersions store;
    FileVersions::View view(store);
    view.keep("index.html", version(1000, 1));
    view.keep("a.bin", version(FileVersions::kMaxBytes / 2, 2));
    view.keep("b.bin", version(FileVersions::kMaxBytes / 4, 3));
    view.keep("a.bin", version(FileVersions::kMaxBytes / 2 + 4 * kMiB, 4));
    // The version read is newer than the one kept: none stands in.
    QCOMPARE(found(view, "a.bin"), ino_t(0));
    QCOMPARE(found(view, "index.html"), ino_t(1));
    QCOMPARE(found(view, "b.bin"), ino_t(3));
}

void FileVersionsTest::room_comes_back_as_versions_go_or_shrink_data()
{
    QTest::addColumn<bool>("forget"); // else a smaller version replaces it

    QTest::newRow("forgotten") << true;
    QTest::newRow("replaced by a smaller version") << false;
}

void FileVersionsTest::room_comes_back_as_versions_go_or_shrink()
{
    QFETCH(bool, forget);

    FileVersions store;
    FileVersions::View view(store);
    const std::size_t most = FileVersions::kMaxBytes * 3 / 4;
    view.keep("a.bin", version(most, 1));
    view.keep("b.bin", version(most, 2));
    QCOMPARE(found(view, "b.bin"), ino_t(0));
    if (forget) {
        view.forget("a.bin");
    } else {
        view.keep("a.bin", version(10, 3));
    }
    view.keep("b.bin", version(most, 2));
    QCOMPARE(found(view, "b.bin"), ino_t(2));
    QCOMPARE(found(view, "a.bin"), forget ? ino_t(0) : ino_t(3));
}

QTEST_APPLESS_MAIN(FileVersionsTest)
#include "test_file_versions.moc"
