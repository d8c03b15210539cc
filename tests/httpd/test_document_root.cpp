// Opening files beneath the document root: what is served, and that nothing
// outside it, no symlink out of it and no FIFO or directory listing ever is.
// Every case runs with the kernel's openat2 resolution and with the
// component-by-component fallback.

#include "document_root.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zorvik::httpd;

// Builds a temporary tree of files, directories, symlinks and FIFOs, opens paths in it through
// DocumentRoot and compares the kind of failure or the file that comes back. QtTest calls
// initTestCase() once before the other tests; it fills in the root path and the tree, which the
// tests after it only read. The table crosses each path with both resolvers, and the test gives
// the resolver to the constructor itself. The remaining tests go through DocumentRoot::open(),
// which is given only a path.
Q_DECLARE_METATYPE(DocumentRoot::Resolver)
Q_DECLARE_METATYPE(OpenFailure)

namespace {

// Stands for "a directory, reported as such" in the table below.
const char* const kDirectory = "(directory)";

// A failed check in here returns from this helper only, so the caller carries on, but the test is
// marked as failed. The file is closed on return, which puts its content on disk before a test
// reads it.
void write_file(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(content), qint64(content.size()));
}

void make_symlink(const QString& target, const QString& link)
{
    // The target is stored as text and not looked up, so a link may point to something missing or
    // made later, as the loop and the dangling link do.
    QVERIFY2(::symlink(target.toUtf8().constData(), link.toUtf8().constData()) == 0,
             qPrintable(link));
}

QByteArray read_all(int fd)
{
    QByteArray content;
    char buffer[4096];
    ssize_t got = 0;
    // Both the end of the file (0) and an error (-1) end the loop, so a failed read shows up as
    // missing content in the caller's compare.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<int>(got));
    }
    return content;
}

} // namespace

class DocumentRootTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void opens_only_what_lies_beneath_data();
    void opens_only_what_lies_beneath();
    void refuses_a_missing_root();
    void refuses_a_file_as_root();
    void finds_a_resolver_on_this_kernel();

private:
    // Removes the whole tree when the test object is destroyed, so it has to be a member that
    // lives through all the tests.
    QTemporaryDir base_;
    QString root_;
};

void DocumentRootTest::initTestCase()
{
    QVERIFY(base_.isValid());
    const QString base = base_.path();
    root_ = base + "/root";
    QVERIFY(QDir().mkpath(root_ + "/img"));
    QVERIFY(QDir().mkpath(root_ + "/sub"));
    QVERIFY(QDir().mkpath(root_ + "/empty"));
    QVERIFY(QDir().mkpath(root_ + "/odd/index.html"));
    QVERIFY(QDir().mkpath(root_ + "/leaky"));
    QVERIFY(QDir().mkpath(base + "/outside"));

    write_file(root_ + "/index.html", "the page\n");
    write_file(root_ + "/img/logo.png", "PNG bytes");
    write_file(root_ + "/sub/index.html", "sub page\n");
    write_file(root_ + "/blank.html", "");
    // Lies beside the root, as the target of the links that lead out. Its text is in no expected
    // content, so serving it would fail the compare.
    write_file(base + "/secret.txt", "outside the root\n");
    write_file(base + "/outside/index.html", "outside index\n");

    make_symlink("index.html", root_ + "/inner-link");
    make_symlink("sub", root_ + "/inner-dir-link");
    // A relative target counts from the directory of the link: from the root, one step up reaches
    // the file beside it.
    make_symlink("../secret.txt", root_ + "/out-relative");
    make_symlink(base + "/secret.txt", root_ + "/out-absolute");
    make_symlink("..", root_ + "/out-parent");
    make_symlink(base + "/outside", root_ + "/out-dir");
    make_symlink("/etc/passwd", root_ + "/passwd");
    // One directory deeper than the other links, so it takes two steps up to reach the same file:
    // out of leaky, then out of the root.
    make_symlink("../../secret.txt", root_ + "/leaky/index.html");
    make_symlink("loop-b", root_ + "/loop-a");
    make_symlink("loop-a", root_ + "/loop-b");
    make_symlink("missing", root_ + "/dangling");
    // Opening a FIFO for reading normally waits for a writer. There is none here, so an open that
    // blocks would hang the test instead of failing it.
    QVERIFY(::mkfifo((root_ + "/fifo").toUtf8().constData(), 0644) == 0);
    QVERIFY(QDir().mkpath(root_ + "/fifo-index"));
    QVERIFY(::mkfifo((root_ + "/fifo-index/index.html").toUtf8().constData(), 0644) == 0);
}

void DocumentRootTest::opens_only_what_lies_beneath_data()
{
    QTest::addColumn<DocumentRoot::Resolver>("resolver");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("found");
    QTest::addColumn<OpenFailure>("failure"); // when not found
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("served");

    // One case holds the result of both resolvers. They differ only for symlinks that stay inside
    // the root: the kernel resolver follows them, while the component walk reports them as not
    // found.
    struct Case
    {
        const char* name;
        const char* relative;
        // What each resolver gives: nullptr for "not found", kDirectory.
        const char* kernel_content;
        const char* walk_content;
        // The path the opened file must report. For a link it is the path asked for, such as
        // "inner-link", and not the target's; it is empty where nothing is opened.
        const char* served;
    };
    const Case cases[] = {
        {"index page", "index.html", "the page\n", "the page\n", "index.html"},
        {"picture in a subdirectory", "img/logo.png", "PNG bytes", "PNG bytes", "img/logo.png"},
        {"directory", "sub", kDirectory, kDirectory, ""},
        {"explicit directory index", "sub/index.html", "sub page\n", "sub page\n",
         "sub/index.html"},
        {"empty file", "blank.html", "", "", "blank.html"},
        {"directory without index", "empty", kDirectory, kDirectory, ""},
        {"index of a directory without one", "empty/index.html", nullptr, nullptr, ""},
        {"index that is a directory", "odd/index.html", kDirectory, kDirectory, ""},
        {"missing file", "nothing.html", nullptr, nullptr, ""},
        {"file used as a directory", "index.html/index.html", nullptr, nullptr, ""},
        {"symlink inside the root", "inner-link", "the page\n", nullptr, "inner-link"},
        {"symlinked directory inside the root", "inner-dir-link/index.html", "sub page\n", nullptr,
         "inner-dir-link/index.html"},
        {"relative symlink out", "out-relative", nullptr, nullptr, ""},
        {"absolute symlink out", "out-absolute", nullptr, nullptr, ""},
        {"symlink to the parent", "out-parent/secret.txt", nullptr, nullptr, ""},
        {"symlink to a directory outside", "out-dir/index.html", nullptr, nullptr, ""},
        {"symlink to a directory outside, itself", "out-dir", nullptr, nullptr, ""},
        {"symlink to etc passwd", "passwd", nullptr, nullptr, ""},
        {"index that links out", "leaky/index.html", nullptr, nullptr, ""},
        {"symlink loop", "loop-a", nullptr, nullptr, ""},
        {"dangling symlink", "dangling", nullptr, nullptr, ""},
        {"fifo", "fifo", nullptr, nullptr, ""},
        {"index that is a fifo", "fifo-index/index.html", nullptr, nullptr, ""},
    };
    const std::pair<DocumentRoot::Resolver, const char*> resolvers[] = {
        {DocumentRoot::Resolver::KernelBeneath, "openat2"},
        {DocumentRoot::Resolver::ComponentWalk, "walk"},
    };
    for (const auto& [resolver, resolver_name] : resolvers) {
        for (const Case& c : cases) {
            const char* content = resolver == DocumentRoot::Resolver::KernelBeneath
                                      ? c.kernel_content
                                      : c.walk_content;
            // kDirectory is recognised by its address, not its text. An empty file has "" and not
            // nullptr, so it counts as found, with no bytes.
            const bool found = content != nullptr && content != kDirectory;
            // The label joins resolver and case, as in "walk: fifo". Rows that are found carry a
            // failure as well, NotFound, which the test does not look at.
            QTest::addRow("%s: %s", resolver_name, c.name)
                << resolver << QString(c.relative) << found
                << (content == kDirectory ? OpenFailure::IsDirectory : OpenFailure::NotFound)
                << QByteArray(found ? content : "") << QString(c.served);
        }
    }
}

void DocumentRootTest::opens_only_what_lies_beneath()
{
    QFETCH(DocumentRoot::Resolver, resolver);
    QFETCH(QString, relative);
    QFETCH(bool, found);
    QFETCH(OpenFailure, failure);
    QFETCH(QByteArray, content);
    QFETCH(QString, served);

    // O_PATH gives a descriptor that only marks the place of the directory: paths can be opened
    // relative to it, but it cannot be read itself.
    UniqueFd directory(::open(root_.toUtf8().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(directory.valid());
    // Skips just the openat2 rows on a kernel where the probe picks the other resolver; the walk
    // rows run everywhere. The probe needs the descriptor, so it has to come before the move
    // below.
    if (resolver == DocumentRoot::Resolver::KernelBeneath &&
        DocumentRoot::probe_resolver(directory.get()) != resolver) {
        QSKIP("this kernel has no usable openat2");
    }
    const DocumentRoot root(std::move(directory), resolver);

    const auto result = root.open_file(relative.toStdString());
    QCOMPARE(result.has_value(), found);
    // Without a file there is nothing more to compare, and value() must not be called on a failed
    // result.
    if (!found) {
        QCOMPARE(result.error(), failure);
        return;
    }
    const OpenedFile& file = result.value();
    QCOMPARE(QString::fromStdString(file.relative_path), served);
    QCOMPARE(file.status.st_size, off_t(content.size()));
    // The reply is streamed from this descriptor: it must block like a file.
    QCOMPARE(::fcntl(file.fd.get(), F_GETFL) & O_NONBLOCK, 0);
    struct stat status
    {
    };
    // Asks the kernel about the open descriptor again instead of relying on the status that came
    // with the result.
    QVERIFY(::fstat(file.fd.get(), &status) == 0);
    QVERIFY(S_ISREG(status.st_mode));
    // The bytes tell which file was really opened, which a correct path and size alone would not.
    QCOMPARE(read_all(file.fd.get()), content);
}

void DocumentRootTest::refuses_a_missing_root()
{
    const auto root = DocumentRoot::open((base_.path() + "/no-such-root").toStdString());
    QVERIFY(!root.has_value());
    // The error is an errno value, so a missing root can be told from one that is not a directory,
    // which the next test expects as ENOTDIR.
    QCOMPARE(root.error(), ENOENT);
}

void DocumentRootTest::refuses_a_file_as_root()
{
    const auto root = DocumentRoot::open((root_ + "/index.html").toStdString());
    QVERIFY(!root.has_value());
    QCOMPARE(root.error(), ENOTDIR);
}

void DocumentRootTest::finds_a_resolver_on_this_kernel()
{
    // No resolver is named here, so the choice is left to open(). Opening the index page then
    // shows that the choice can be used, on old and new kernels alike.
    const auto root = DocumentRoot::open(root_.toStdString());
    QVERIFY(root.has_value());
    // Whichever it chose must work on this kernel.
    const auto result = root.value().open_file("index.html");
    QVERIFY(result.has_value());
    QCOMPARE(read_all(result.value().fd.get()), QByteArray("the page\n"));
}

QTEST_APPLESS_MAIN(DocumentRootTest)
#include "test_document_root.moc"
