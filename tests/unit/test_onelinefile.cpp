#include "faultyfilecalls.h"
#include "onelinefile.h"
#include "onelinereads.h"
#include "stderrcapture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestOneLineFile : public QObject
{
    Q_OBJECT

private:
    // Made with the test object and deleted with it, so the data functions can already build paths
    // from it.
    QTemporaryDir dir;

    // The failure's line, for a check's message; empty on success.
    template <typename Result> static QByteArray whyNot(const Result& result)
    {
        // QVERIFY2 may evaluate its message on success too, so failure() is asked for only when
        // there is one.
        return result ? QByteArray() : result.failure().line().toUtf8();
    }

    // Without a path the content goes to the shared file "value". An existing file is cut and
    // refilled, so nothing of an earlier row remains; the QFile closes on return, which puts the
    // bytes in the file before the test uses it.
    QString fileWith(const QByteArray& content, QString path = QString())
    {
        if (path.isEmpty()) {
            path = dir.filePath(QStringLiteral("value"));
        }
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }

    // A file that can't be opened gives empty bytes, the same as an empty file.
    static QByteArray contentOf(const QString& path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

private slots:
    // The format, from the table every reader of it runs.
    void readsAsTheSharedTableSays_data()
    {
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("value");
        for (const OneLineRead& read : oneLineReads()) {
            QTest::newRow(qPrintable(read.name))
                << read.missing << read.content << read.fails << read.value;
        }
    }
    void readsAsTheSharedTableSays()
    {
        QFETCH(bool, missing);
        QFETCH(QByteArray, content);
        QFETCH(bool, fails);
        QFETCH(QString, value);
        const QString path = dir.filePath(QStringLiteral("value"));
        QFile::remove(path);
        if (!missing) {
            fileWith(content, path);
        }
        const zorvik::FileResult<QString> read = zorvik::readOneLine(path);
        if (fails) {
            QVERIFY2(!read, qPrintable(read ? read.value() : QString()));
            return;
        }
        QVERIFY2(read, whyNot(read).constData());
        QCOMPARE(read.value(), value);
    }

    // What this reader adds: it reads in chunks, and a line end, a NUL or a
    // byte that is not UTF-8 may lie past the first one.
    void readsAcrossItsChunks_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("value");
        QTest::newRow("nul on a later line past the first chunk")
            << QByteArray("abc\n") + QByteArray(70 * 1024, 'x') + QByteArray("\0\n", 2) << false
            << "abc";
        QTest::newRow("0 then more than 64 KiB of line feeds")
            << QByteArray("0\n") + QByteArray(70 * 1024, '\n') << false << "0";
        QTest::newRow("0 between runs of blanks longer than a chunk")
            << QByteArray(70 * 1024, ' ') + "0" + QByteArray(70 * 1024, ' ') + "\n"
            << false << "0";
        QTest::newRow("a byte that is not UTF-8 past the first chunk")
            << QByteArray("abc\n") + QByteArray(70 * 1024, 'x') + "\xff\n"
            << true << "";
        QTest::newRow("a sequence cut by the chunk's end")
            << QByteArray(64 * 1024 - 1, 'a') + "\xd1\x82\n"
            << false << QString(64 * 1024 - 1, QLatin1Char('a')) + QString::fromUtf8("\xd1\x82");
    }
    void readsAcrossItsChunks()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, fails);
        QFETCH(QString, value);
        const zorvik::FileResult<QString> read = zorvik::readOneLine(fileWith(content));
        QCOMPARE(!read, fails);
        if (!fails) {
            QCOMPARE(read.value(), value);
        }
    }

    void readsOnlyTheFirstLineOfAHugeFile()
    {
        QByteArray content("https://example.org/test\n");
        // The 8 MiB tail is one unbroken run of plain letters, so it gives the read no reason to
        // fail.
        content += QByteArray(8 * 1024 * 1024, 'x');
        const zorvik::FileResult<QString> read = zorvik::readOneLine(fileWith(content));
        QVERIFY(read);
        QCOMPARE(read.value(), QStringLiteral("https://example.org/test"));
    }

    // Which cause the failure names; that it fails is the table's.
    void failsOnWhatIsNotUtf8Text_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("cause");
        QTest::newRow("latin-1 byte") << QByteArray("caf\xe9\n") << "not valid UTF-8";
        // Bad UTF-8 fails the read even after the first line, unlike a NUL, which counts in the
        // first line only.
        QTest::newRow("invalid byte on a later line")
            << QByteArray("abc\n\xff\n") << "not valid UTF-8";
        // UTF-8 allows only the shortest form of a character, so a slash spread over two bytes is
        // invalid.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf\n") << "not valid UTF-8";
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80\n") << "not valid UTF-8";
        // The last byte starts a two-byte character whose second byte never comes.
        QTest::newRow("cut at the end") << QByteArray("abc\xd0") << "not valid UTF-8";
        QTest::newRow("nul byte") << QByteArray("0\0\n", 3) << "NUL";
        QTest::newRow("nul before the value") << QByteArray("\0abc\n", 5) << "NUL";
        // The NUL stands where trimming would take blanks away, and still has to be found. All 7
        // bytes are counted by hand because of it.
        QTest::newRow("nul among the trailing blanks") << QByteArray("abc \0 \n", 7) << "NUL";
        QTest::newRow("nul in a first line longer than a chunk")
            << QByteArray(70 * 1024, 'a') + QByteArray("\0\n", 2) << "NUL";
    }
    void failsOnWhatIsNotUtf8Text()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, cause);
        const QString path = fileWith(content);
        const zorvik::FileResult<QString> read = zorvik::readOneLine(path);
        // This check comes first because failure() has a meaning only for a failed read.
        QVERIFY(!read);
        const QString error = read.failure().line();
        QVERIFY2(error.contains(path) && error.contains(cause), qPrintable(error));
    }

    void failsOnAMissingOrUnreadableFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("cause");
        QTest::newRow("missing") << QStringLiteral("missing") << "No such file";
        QTest::newRow("directory") << QStringLiteral("subdir") << "Is a directory";
        // Neither may block the read: nobody writes the FIFO.
        QTest::newRow("FIFO nobody writes") << QStringLiteral("fifo") << "not a regular file";
        QTest::newRow("device") << QStringLiteral("/dev/null") << "not a regular file";
    }
    void failsOnAMissingOrUnreadableFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, cause);
        // Both are made again for each row; from the second row on the calls fail because the
        // names exist, which does no harm.
        QDir(dir.path()).mkdir(QStringLiteral("subdir"));
        ::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600);
        // Relative names are placed in the temporary directory; /dev/null is used as it stands.
        const QString full = path.startsWith(QLatin1Char('/')) ? path : dir.filePath(path);
        const zorvik::FileResult<QString> read = zorvik::readOneLine(full);
        QVERIFY(!read);
        const QString error = read.failure().line();
        QVERIFY2(error.contains(full) && error.contains(cause), qPrintable(error));
    }

    void writesTheValueAndOneLineFeed_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("one") << QByteArray() << "1" << QByteArray("1\n");
        // An empty value still writes its line feed, so the old content is replaced by a single
        // "\n".
        QTest::newRow("empty value") << QByteArray("<html>\n") << "" << QByteArray("\n");
        // Writing does not trim, so a value with outer blanks is stored whole, though a later read
        // would give "a b".
        QTest::newRow("blanks kept") << QByteArray() << "  a b  " << QByteArray("  a b  \n");
        QTest::newRow("shell signs kept")
            << QByteArray() << "a&b;c$d'e\"f>g" << QByteArray("a&b;c$d'e\"f>g\n");
        QTest::newRow("utf-8, no bom") << QByteArray() << QString::fromUtf8("тест")
                                       << QByteArray("\xd1\x82\xd0\xb5\xd1\x81\xd1\x82\n");
    }
    void writesTheValueAndOneLineFeed()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        const QString path = fileWith(before);
        // The capture starts before the write, so the empty text below shows that a successful
        // write prints nothing.
        StderrCapture capture;
        const zorvik::FileResult<> written = zorvik::writeOneLine(path, value);
        QVERIFY2(written, whyNot(written).constData());
        QCOMPARE(capture.text(), QByteArray());
        QCOMPARE(contentOf(path), after);
    }

    void writesInPlaceLosingNothing_data()
    {
        QTest::addColumn<QString>("kind"); // what is at the path: file, missing, fifo, device
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QVector<FileCallFault>>("faults");
        QTest::addColumn<QString>("step"); // the step that fails; empty: none
        QTest::addColumn<bool>("putBack"); // the old content is back
        const QByteArray old("https://old.example/test\n");
        const QString shorter = QStringLiteral("a.ru/x");
        const QString longer = QStringLiteral("https://new.example/a/much/longer/test");
        const QString file = QStringLiteral("file");
        const QString missing = QStringLiteral("missing");
        using Faults = QVector<FileCallFault>;
        const Faults none;
        QTest::newRow("shorter value") << file << old << shorter << none << "" << false;
        QTest::newRow("longer value") << file << old << longer << none << "" << false;
        QTest::newRow("over a longer file of more lines")
            << file << QByteArray("https://very.long/address\nmore\n") << "0" << none << ""
            << false;
        // The old tail would start inside a Cyrillic letter.
        QTest::newRow("shorter, over a longer Cyrillic address")
            << file << QByteArray("http://тест.школа.рф/очень-длинный-адрес/теста\n")
            << "http://abcd.ru/t" << none << "" << false;
        QTest::newRow("the same length") << file << QByteArray("1\n") << "0" << none << "" << false;
        QTest::newRow("shorter, the write fails midway")
            << file << old << shorter << Faults{{"pwrite", 1, ENOSPC}} << "write" << true;
        QTest::newRow("longer, the write fails midway")
            << file << old << longer << Faults{{"pwrite", 1, ENOSPC}} << "write" << true;
        QTest::newRow("shorter, the cut fails")
            << file << old << shorter << Faults{{"ftruncate", 1, EIO}} << "truncate" << true;
        QTest::newRow("longer, the cut fails")
            << file << old << longer << Faults{{"ftruncate", 1, EFBIG}} << "truncate" << true;
        QTest::newRow("shorter, the flush before the cut fails")
            << file << old << shorter << Faults{{"fdatasync", 1, ENOSPC}} << "flush" << true;
        QTest::newRow("shorter, the flush after the cut fails")
            << file << old << shorter << Faults{{"fdatasync", 2, EIO}} << "flush" << true;
        QTest::newRow("shorter, putting back is cut off too")
            << file << old << shorter << Faults{{"fdatasync", 2, EIO}, {"ftruncate", 2, EIO}}
            << "flush" << false;
        QTest::newRow("longer, the flush fails")
            << file << old << longer << Faults{{"fdatasync", 1, EIO}} << "flush" << true;
        QTest::newRow("the open fails")
            << file << old << shorter << Faults{{"open", 1, EACCES}} << "open" << true;
        QTest::newRow("reading the old content fails")
            << file << old << shorter << Faults{{"pread", 1, EIO}} << "read" << true;
        QTest::newRow("missing, the write fails midway")
            << missing << QByteArray() << longer << Faults{{"pwrite", 1, ENOSPC}} << "write"
            << true;
        QTest::newRow("missing, the flush fails")
            << missing << QByteArray() << longer << Faults{{"fdatasync", 1, EIO}} << "flush"
            << true;
        QTest::newRow("putting back fails too")
            << file << old << longer << Faults{{"pwrite", 1, ENOSPC}, {"pwrite", 2, EIO}} << "write"
            << false;
        QTest::newRow("removing the created file fails too")
            << missing << QByteArray() << longer
            << Faults{{"pwrite", 1, ENOSPC}, {"unlink", 1, EACCES}} << "write" << false;
        // Neither may take the bytes, nor wait.
        QTest::newRow("a FIFO someone reads")
            << "fifo" << QByteArray() << shorter << none << "open" << true;
        QTest::newRow("a device") << "device" << QByteArray() << shorter << none << "open" << true;
    }
    void writesInPlaceLosingNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, before);
        QFETCH(QString, value);
        QFETCH(QVector<FileCallFault>, faults);
        QFETCH(QString, step);
        QFETCH(bool, putBack);
        QString path = dir.filePath(QStringLiteral("written"));
        QFile::remove(path);
        int reader = -1;
        if (kind == QLatin1String("file")) {
            fileWith(before, path);
            ::chmod(QFile::encodeName(path).constData(), 0604);
        } else if (kind == QLatin1String("fifo")) {
            ::mkfifo(QFile::encodeName(path).constData(), 0600);
            reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
            QVERIFY(reader >= 0);
        } else if (kind == QLatin1String("device")) {
            path = QStringLiteral("/dev/null");
        }
        const QByteArray nativePath = QFile::encodeName(path);
        struct stat old
        {
        };
        ::stat(nativePath.constData(), &old);

        zorvik::FileResult<> written;
        {
            const FaultyFileCalls calls(faults);
            written = zorvik::writeOneLine(path, value);
        }

        struct stat now
        {
        };
        const bool exists = ::stat(nativePath.constData(), &now) == 0;
        if (step.isEmpty()) {
            QVERIFY2(written, whyNot(written).constData());
            const QByteArray after = value.toUtf8() + '\n';
            QCOMPARE(contentOf(path), after);
            QCOMPARE(now.st_ino, old.st_ino);
            QCOMPARE(now.st_mode & 07777, mode_t(0604));
            // Flushed after its last change, and between any two steps the
            // file held the old content or the new one followed by line
            // feeds only, which reads as the new value: a kill or a crash at
            // any step leaves one of them. Padding is flushed before the cut.
            QVERIFY(!FaultyFileCalls::flushed().isEmpty());
            QCOMPARE(FaultyFileCalls::flushed().last(), after);
            const QString scratch = dir.filePath(QStringLiteral("seen"));
            for (const QByteArray& seen : FaultyFileCalls::seenAtEachStep()) {
                const bool padded = seen.startsWith(after) && seen.mid(after.size()).count('\n') ==
                                                                  seen.size() - after.size();
                QVERIFY2(seen == before || padded, seen.constData());
                if (padded && seen.size() > after.size()) {
                    QVERIFY2(FaultyFileCalls::flushed().contains(seen), seen.constData());
                }
                const zorvik::FileResult<QString> read =
                    zorvik::readOneLine(fileWith(seen, scratch));
                QVERIFY2(read, whyNot(read).constData());
                QVERIFY2(read.value() == value || read.value() == QString::fromUtf8(before).section(
                                                                      QLatin1Char('\n'), 0, 0),
                         qPrintable(read.value()));
            }
            return;
        }
        QVERIFY(!written);
        const zorvik::FileFailure& failure = written.failure();
        QCOMPARE(failure.call, step);
        QVERIFY2(failure.line().contains(path), qPrintable(failure.line()));
        if (kind == QLatin1String("fifo") || kind == QLatin1String("device")) {
            QCOMPARE(failure.cause, zorvik::FileFailure::Cause::NotRegularFile);
            if (reader >= 0) {
                char byte = 0;
                QCOMPARE(::read(reader, &byte, 1), ssize_t(0));
                ::close(reader);
                QVERIFY(S_ISFIFO(now.st_mode));
            }
            return;
        }
        QCOMPARE(failure.error, faults.first().error);
        QVERIFY2(failure.line().contains(QString::fromLocal8Bit(std::strerror(failure.error))),
                 qPrintable(failure.line()));
        if (!putBack) {
            QVERIFY(failure.restoreError != 0);
            QVERIFY2(failure.line().contains(QLatin1String("could not be put back")),
                     qPrintable(failure.line()));
            QVERIFY2(failure.plainReason().contains(QStringLiteral("вернуть не удалось")),
                     qPrintable(failure.plainReason()));
            return;
        }
        QCOMPARE(failure.restoreError, 0);
        if (kind == QLatin1String("missing")) {
            QVERIFY2(!exists, "the file created for the write is still there");
            return;
        }
        QCOMPARE(contentOf(path), before);
        QCOMPARE(now.st_ino, old.st_ino);
        QCOMPARE(now.st_mode & 07777, mode_t(0604));
    }

    void writesAFileSomeoneKeepsLocked()
    {
        // Another open of the file (any account may open it) holds a write
        // lock and never lets go: the write takes no lock, so it never waits.
        const QString path = fileWith("old\n");
        const int holder = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        // The zeros matter: l_start and l_len of 0 cover the whole file however long it grows, and
        // this kind of lock requires l_pid to be 0.
        struct flock held
        {
        };
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        // This lock belongs to the open file and not to the process. An ordinary fcntl lock would
        // not stand in the way of a second open in the same process, and the test would prove
        // nothing.
        QCOMPARE(::fcntl(holder, F_OFD_SETLK, &held), 0);
        QElapsedTimer timer;
        timer.start();
        const zorvik::FileResult<> written = zorvik::writeOneLine(path, QStringLiteral("new"));
        // The time is taken while the lock is still held, so a write that waited for its release
        // could not pass.
        const qint64 took = timer.elapsed();
        ::close(holder);
        QVERIFY(written);
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        QCOMPARE(contentOf(path), QByteArray("new\n"));
    }

    void refusesAFileTooLargeToKeepACopyOf()
    {
        // Sparse: it takes no room on the disk.
        const QString path = fileWith("old\n");
        // 300 * 1024 * 1024 is 314572800 bytes, almost all of them a hole in the file.
        constexpr qint64 Huge = qint64{300} * 1024 * 1024;
        QVERIFY(QFile::resize(path, Huge));
        const zorvik::FileResult<> written = zorvik::writeOneLine(path, QStringLiteral("new"));
        QVERIFY(!written);
        // The refusal comes from the step that reads the old content, before anything is changed,
        // so size and first bytes must be intact.
        QCOMPARE(written.failure().call, QStringLiteral("read"));
        QCOMPARE(written.failure().error, EFBIG);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.size(), Huge);
        // Four bytes are enough; reading it all, as contentOf does, would take 300 MiB of memory.
        QCOMPARE(file.read(4), QByteArray("old\n"));
    }

    void writesWithoutWritePermissionOnTheDirectory()
    {
        if (::geteuid() == 0) {
            // root may write anywhere; the case is tested as a user elsewhere.
            QSKIP("root ignores directory permissions");
        }
        const QString path = fileWith("old\n");
        ::chmod(QFile::encodeName(dir.path()).constData(), 0555);
        // The directory is read-only during this call, so no second file can be created or renamed
        // into place; writing in place needs permission on the file alone. The mode is given back
        // before the checks, since a failed check returns and the directory could then not be
        // emptied.
        const zorvik::FileResult<> written = zorvik::writeOneLine(path, QStringLiteral("new"));
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QVERIFY(written);
        QCOMPARE(contentOf(path), QByteArray("new\n"));
    }

    void createsAMissingFile()
    {
        const QString path = dir.filePath(QStringLiteral("created"));
        QFile::remove(path);
        // The mask is fixed so that the expected mode does not depend on who runs the test: 022
        // takes write permission from group and others, turning 0666 into 0644. It holds for the
        // whole process, so it is restored before the first check.
        const mode_t oldMask = ::umask(022);
        const zorvik::FileResult<> written = zorvik::writeOneLine(path, QStringLiteral("1"));
        ::umask(oldMask);
        QVERIFY(written);
        QCOMPARE(contentOf(path), QByteArray("1\n"));
        struct stat info
        {
        };
        ::stat(QFile::encodeName(path).constData(), &info);
        QCOMPARE(info.st_mode & 07777, mode_t(0644));
    }

    void reportsAFailedWriteInOneLine_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("cause");
        QTest::newRow("missing directory")
            << dir.filePath(QStringLiteral("no/such/file")) << "No such file";
        // The path exists but can't be opened for writing, because it is the temporary directory
        // itself.
        QTest::newRow("a directory") << dir.path() << "Is a directory";
        // The open must not wait for a reader that never comes.
        QTest::newRow("FIFO nobody reads")
            << dir.filePath(QStringLiteral("write-fifo")) << "not a regular file";
    }
    void reportsAFailedWriteInOneLine()
    {
        QFETCH(QString, path);
        QFETCH(QString, cause);
        ::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("write-fifo"))).constData(), 0600);
        // One capture spans both the write and the report, so the single line feed counted below
        // also proves that the write added no line of its own.
        StderrCapture capture;
        const zorvik::FileResult<> written = zorvik::writeOneLine(path, QStringLiteral("value"));
        QVERIFY(!written);
        // The write prints nothing: the caller reports it, once.
        written.reportFailure();
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        // The line must name both the path and the cause, since it is all that standard error gets
        // about the failure.
        QVERIFY2(text.endsWith(QLatin1Char('\n')) && text.contains(path) && text.contains(cause),
                 qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestOneLineFile)
#include "test_onelinefile.moc"
