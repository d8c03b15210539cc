// FileCache: which files count as settled, and that a kept answer is given
// only for exactly the stamps it was read with.

#include "file_cache.h"

#include <QtTest>
#include <microhttpd.h>

using zorvik::httpd::FileCache;

namespace {

// A realistic moment: the read started at this realtime second.
constexpr time_t kReadSecond = 1'800'000'000;

struct stat stamps_changed_at(time_t second, long nanosecond)
{
    // The empty braces zero the fields not set below, so that two results from the same arguments
    // agree in all of them.
    struct stat stamps
    {
    };
    stamps.st_dev = 8;
    stamps.st_ino = 4242;
    stamps.st_size = 523;
    stamps.st_ctim = {second, nanosecond};
    stamps.st_mtim = stamps.st_ctim;
    return stamps;
}

MHD_Response* small_response()
{
    // MHD_RESPMEM_PERSISTENT makes libmicrohttpd use the buffer in place, so it is static and
    // outlives each response. The size leaves out the terminating NUL.
    static char page[] = "<p>page</p>\n";
    return MHD_create_response_from_buffer(sizeof page - 1, page, MHD_RESPMEM_PERSISTENT);
}

} // namespace

class FileCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void settled_data();
    void settled();
    void kept_answer_only_for_the_same_stamps_data();
    void kept_answer_only_for_the_same_stamps();
    void unsettled_file_is_not_kept();
};

void FileCacheTest::settled_data()
{
    QTest::addColumn<qint64>("secondsBefore");
    QTest::addColumn<long>("nanosecondsBefore");
    QTest::addColumn<bool>("settled");
    QTest::newRow("changed long ago") << qint64{3600} << 0L << true;
    QTest::newRow("changed exactly the settled age before") << qint64{2} << 0L << true;
    // 1.999999999 s in all, one nanosecond under the 2 s of the row above, which pins the limit
    // from both sides.
    QTest::newRow("a nanosecond short of the age") << qint64{1} << 999'999'999L << false;
    QTest::newRow("changed in the same tick") << qint64{0} << 0L << false;
    QTest::newRow("changed after the read started") << qint64{-1} << 0L << false;
}

void FileCacheTest::settled()
{
    QFETCH(qint64, secondsBefore);
    QFETCH(long, nanosecondsBefore);
    QFETCH(bool, settled);
    const timespec read_started{kReadSecond, 500'000'000};
    // The change happened secondsBefore + nanosecondsBefore before the read.
    time_t second = kReadSecond - static_cast<time_t>(secondsBefore);
    long nanosecond = read_started.tv_nsec - nanosecondsBefore;
    // Borrows a second to keep tv_nsec within 0 to 999,999,999. For 1 s and 999,999,999 ns before,
    // 500,000,000 - 999,999,999 gives -499,999,999, which becomes 500,000,001 in the second
    // kReadSecond - 2.
    if (nanosecond < 0) {
        nanosecond += 1'000'000'000L;
        --second;
    }
    QCOMPARE(FileCache::has_settled(stamps_changed_at(second, nanosecond), read_started), settled);
}

void FileCacheTest::kept_answer_only_for_the_same_stamps_data()
{
    QTest::addColumn<int>("changedField");
    QTest::newRow("nothing changed") << 0;
    QTest::newRow("device") << 1;
    QTest::newRow("inode (renamed over)") << 2;
    QTest::newRow("size") << 3;
    QTest::newRow("mtime nanoseconds") << 4;
    QTest::newRow("ctime nanoseconds (rewritten, mtime put back)") << 5;
}

void FileCacheTest::kept_answer_only_for_the_same_stamps()
{
    QFETCH(int, changedField);
    FileCache cache;
    // A minute old when read, well past the settled age, so that store() accepts it.
    const struct stat kept = stamps_changed_at(kReadSecond - 60, 1000);
    MHD_Response* response = small_response();
    QVERIFY(cache.store("index.html", kept, {kReadSecond, 0}, response));
    struct stat now = kept;
    // One field at a time differs from the kept stamps, so a comparison that left that field out
    // would fail its own row. Row 0 takes the default and changes nothing.
    switch (changedField) {
    case 1:
        ++now.st_dev;
        break;
    case 2:
        ++now.st_ino;
        break;
    case 3:
        ++now.st_size;
        break;
    case 4:
        ++now.st_mtim.tv_nsec;
        break;
    case 5:
        ++now.st_ctim.tv_nsec;
        break;
    default:
        break;
    }
    // Compares pointers: a hit must give back the very response that was stored.
    QCOMPARE(cache.find("index.html", now), changedField == 0 ? response : nullptr);
    // The stamps are the kept ones here, so only the differing name can cause the miss.
    QCOMPARE(cache.find("sub/index.html", kept), nullptr);
}

void FileCacheTest::unsettled_file_is_not_kept()
{
    FileCache cache;
    // Changed 1000 ns before the read starts, far less than the settled age, so store() must
    // refuse it.
    const struct stat fresh = stamps_changed_at(kReadSecond, 0);
    MHD_Response* response = small_response();
    QVERIFY(!cache.store("index.html", fresh, {kReadSecond, 1000}, response));
    QCOMPARE(cache.find("index.html", fresh), nullptr);
    MHD_destroy_response(response); // not taken by the cache
}

QTEST_APPLESS_MAIN(FileCacheTest)
#include "tst_file_cache.moc"
