// How a failed read or write of a data file is said: one line for standard
// error, plain Russian words for the box a user reads.
#include "filefailure.h"

#include <QTest>
#include <cerrno>
#include <cstring>

using zorvik::FileFailure;

Q_DECLARE_METATYPE(FileFailure::Access)
Q_DECLARE_METATYPE(FileFailure::Cause)
Q_DECLARE_METATYPE(FileFailure)

class TestFileFailure : public QObject
{
    Q_OBJECT

private slots:
    void saysTheReasonInPlainWords_data()
    {
        QTest::addColumn<FileFailure::Access>("access");
        QTest::addColumn<FileFailure::Cause>("cause");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason");
        const auto read = FileFailure::Access::Read;
        const auto write = FileFailure::Access::Write;
        const auto system = FileFailure::Cause::System;
        QTest::newRow("write: no permission")
            << write << system << EACCES << "нет прав на запись в файл";
        QTest::newRow("write: not permitted")
            << write << system << EPERM << "нет прав на запись в файл";
        QTest::newRow("read: no permission")
            << read << system << EACCES << "нет прав на чтение файла";
        QTest::newRow("a directory in the file's place")
            << write << system << EISDIR << "на месте файла находится папка";
        QTest::newRow("disk full") << write << system << ENOSPC << "на диске нет свободного места";
        QTest::newRow("quota used up")
            << write << system << EDQUOT << "на диске нет свободного места";
        QTest::newRow("read-only file system")
            << write << system << EROFS << "файловая система доступна только для чтения";
        QTest::newRow("write: directory missing")
            << write << system << ENOENT << "папки, в которой должен быть файл, нет";
        QTest::newRow("a file where a directory should be")
            << write << system << ENOTDIR << "папки, в которой должен быть файл, нет";
        QTest::newRow("read: file missing") << read << system << ENOENT << "файл не найден";
        QTest::newRow("anything else: the system's text")
            << write << system << EIO << QString::fromLocal8Bit(std::strerror(EIO));
        QTest::newRow("not UTF-8")
            << read << FileFailure::Cause::NotUtf8 << 0 << "файл записан не в кодировке UTF-8";
        QTest::newRow("a NUL in the value") << read << FileFailure::Cause::NulInFirstLine << 0
                                            << "в первой строке файла есть нулевой байт";
    }
    void saysTheReasonInPlainWords()
    {
        QFETCH(FileFailure::Access, access);
        QFETCH(FileFailure::Cause, cause);
        QFETCH(int, error);
        QFETCH(QString, reason);
        const FileFailure failure{QStringLiteral("/opt/x/index.html"), access, cause, error,
                                  QStringLiteral("open")};
        QCOMPARE(failure.plainReason(), reason);
    }

    void saysItInOneLineNamingTheFile_data()
    {
        QTest::addColumn<FileFailure>("failure");
        QTest::addColumn<QString>("line");
        QTest::newRow("failed write")
            << FileFailure{"/opt/x/index.html", FileFailure::Access::Write,
                           FileFailure::Cause::System, EISDIR, "open"}
            << "cannot write /opt/x/index.html: open failed: Is a directory";
        QTest::newRow("failed read") << FileFailure{"/opt/x/address", FileFailure::Access::Read,
                                                    FileFailure::Cause::System, ENOENT, QString()}
                                     << "cannot read /opt/x/address: No such file or directory";
        QTest::newRow("not UTF-8") << FileFailure{"/opt/x/address", FileFailure::Access::Read,
                                                  FileFailure::Cause::NotUtf8, 0, QString()}
                                   << "cannot read /opt/x/address: not valid UTF-8 text";
        QTest::newRow("a NUL") << FileFailure{"/opt/x/status", FileFailure::Access::Read,
                                              FileFailure::Cause::NulInFirstLine, 0, QString()}
                               << "cannot read /opt/x/status: the first line holds a NUL byte";
    }
    void saysItInOneLineNamingTheFile()
    {
        QFETCH(FileFailure, failure);
        QFETCH(QString, line);
        QCOMPARE(failure.line(), line);
    }
};

QTEST_GUILESS_MAIN(TestFileFailure)
#include "test_filefailure.moc"
