// How a failed read or write of a data file is said: one line for standard
// error, plain Russian words for the box a user reads.
#include "filefailure.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <cerrno>
#include <cstring>

using zorvik::FileFailure;

// Pins down the wording made from a failure record: a line with the system's error text, a Russian
// reason, and a Russian sentence built around that reason. The first test sweeps many causes and
// checks the form of the reason, the second checks that common causes give different reasons, and
// the table compares line and sentence word for word. The records are filled in by hand, so no
// file is touched. The metatype declaration lets a whole record be a column of that table.
Q_DECLARE_METATYPE(FileFailure)

class TestFileFailure : public QObject
{
    Q_OBJECT

private slots:
    // Every cause a data file's read or write can meet, for both accesses:
    // the reason is a piece of a Russian sentence that a user can read out
    // to the administrator, with no English system text in it.
    void saysEveryReasonInPlainRussian()
    {
        const QList<int> errors = {EACCES,  EPERM,  EISDIR, ENOSPC,  EDQUOT, EROFS,    ENOENT,
                                   ENOTDIR, EIO,    EFBIG,  ETXTBSY, EBUSY,  ELOOP,    ENAMETOOLONG,
                                   EMFILE,  ENFILE, ENXIO,  EINVAL,  EAGAIN, EOVERFLOW};
        QList<FileFailure> failures;
        // Both accesses are crossed with 20 error numbers and 3 content causes, which makes 2 *
        // (20 + 3) = 46 failures.
        for (const FileFailure::Access access :
             {FileFailure::Access::Read, FileFailure::Access::Write}) {
            for (const int error : errors) {
                failures.append({QStringLiteral("/opt/x/setting"), access,
                                 FileFailure::Cause::System, error, QStringLiteral("open")});
            }
            for (const auto cause :
                 {FileFailure::Cause::NotUtf8, FileFailure::Cause::NulInFirstLine,
                  FileFailure::Cause::NotRegularFile}) {
                // A content cause has no system error behind it, so the error number is 0 and the
                // call is empty.
                failures.append({QStringLiteral("/opt/x/setting"), access, cause, 0, QString()});
            }
        }
        // Two Latin letters in a row count as English, so a single letter would pass.
        const QRegularExpression english(QStringLiteral("[A-Za-z]{2,}"));
        for (const FileFailure& failure : qAsConst(failures)) {
            const QString reason = failure.plainReason();
            // The label shows the technical line beside the reason, so a failed check tells which
            // of the many combinations it was.
            const QString label = failure.line() + QStringLiteral(" -> ") + reason;
            // The reason follows a colon inside the sentence, hence the small first letter; the
            // sentence adds the full stop itself, hence none at the end.
            QVERIFY2(!reason.isEmpty() && reason.at(0).isLower(), qPrintable(label));
            QVERIFY2(!reason.endsWith(QLatin1Char('.')) && !reason.contains(QLatin1Char('\n')),
                     qPrintable(label));
            // UTF-8 is the one Latin term allowed, so it is cut out before the search. The cut is
            // made on a copy because remove() changes the string it is called on.
            QVERIFY2(!QString(reason).remove(QStringLiteral("UTF-8")).contains(english),
                     qPrintable(label));
        }
    }

    // An administrator told the reason must learn which fault to mend.
    void tellsTheCommonCausesApart()
    {
        auto reason = [](FileFailure::Access access, int error) {
            return FileFailure{QStringLiteral("/opt/x/setting"), access, FileFailure::Cause::System,
                               error, QString()}
                .plainReason();
        };
        const auto read = FileFailure::Access::Read;
        const auto write = FileFailure::Access::Write;
        const QStringList distinct = {reason(read, EACCES),  reason(write, EACCES),
                                      reason(write, EISDIR), reason(write, ENOSPC),
                                      reason(write, EROFS),  reason(read, ENOENT),
                                      reason(write, ENOENT), reason(write, EIO)};
        // A set drops duplicates, so two equal reasons among the eight would make it smaller than
        // the list.
        QCOMPARE(QSet<QString>(distinct.cbegin(), distinct.cend()).size(), distinct.size());
        // A write creates a missing file: only its directory can be missing.
        QVERIFY(reason(write, ENOENT).contains(QStringLiteral("папки")));
        QVERIFY(reason(read, EACCES).contains(QStringLiteral("чтение")));
        QVERIFY(reason(write, EACCES).contains(QStringLiteral("запись")));
    }

    void saysItInALineAndInTheSentenceOfTheBox_data()
    {
        QTest::addColumn<FileFailure>("failure");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("sentence");
        const auto read = FileFailure::Access::Read;
        const auto write = FileFailure::Access::Write;
        const auto system = FileFailure::Cause::System;
        // With a call named, the line says which step failed: "open failed: " comes before the
        // system's text. The sentence leaves the call out.
        QTest::newRow("a failed open for writing")
            << FileFailure{"/opt/x/index.html", write, system, EISDIR, "open"}
            << "cannot write /opt/x/index.html: open failed: Is a directory"
            << "Не удалось записать файл /opt/x/index.html: на месте файла находится папка.";
        // With an empty call, the system's text follows the path directly.
        QTest::newRow("a failed read")
            << FileFailure{"/opt/x/address", read, system, ENOENT, QString()}
            << "cannot read /opt/x/address: No such file or directory"
            << "Не удалось прочитать файл /opt/x/address: файл не найден.";
        // For a content cause the line has its own text, since error 0 would say nothing useful.
        QTest::newRow("not UTF-8")
            << FileFailure{"/opt/x/setting", read, FileFailure::Cause::NotUtf8, 0, QString()}
            << "cannot read /opt/x/setting: not valid UTF-8 text"
            << "Не удалось прочитать файл /opt/x/setting: файл записан не в кодировке UTF-8.";
        QTest::newRow("a NUL")
            << FileFailure{"/opt/x/status", read, FileFailure::Cause::NulInFirstLine, 0, QString()}
            << "cannot read /opt/x/status: the first line holds a NUL byte"
            << "Не удалось прочитать файл /opt/x/status: в первой строке файла есть нулевой байт.";
        FileFailure lost{"/opt/x/address", write, system, ENOSPC, "write"};
        // A nonzero restoreError means that putting the old content back failed as well. Both
        // texts then get a second part after a semicolon; the line names this second error (EIO
        // here), while the sentence gives no cause for it.
        lost.restoreError = EIO;
        QTest::newRow("a write whose old content is lost too")
            << lost
            << "cannot write /opt/x/address: write failed: No space left on device; the old "
               "content could not be put back: Input/output error"
            << "Не удалось записать файл /opt/x/address: на диске нет свободного места; прежнее "
               "содержимое файла вернуть не удалось.";
    }
    void saysItInALineAndInTheSentenceOfTheBox()
    {
        QFETCH(FileFailure, failure);
        QFETCH(QString, line);
        QFETCH(QString, sentence);
        // The exact comparison covers punctuation and spaces too, so a change of wording must be
        // made in the table as well.
        QCOMPARE(failure.line(), line);
        QCOMPARE(failure.sentence(), sentence);
    }
};

QTEST_GUILESS_MAIN(TestFileFailure)
#include "test_filefailure.moc"
