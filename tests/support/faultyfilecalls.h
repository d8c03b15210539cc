#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVector>

// One system call of the in-place write made to fail: the nth call (from 1)
// of that name ("open", "pread", "pwrite", "ftruncate", "fdatasync",
// "unlink") fails with the error. A failing pwrite first writes half of its
// bytes, as a disk that fills up midway leaves the file.
struct FileCallFault
{
    QString call;
    int nth = 1;
    int error = 0;
};
Q_DECLARE_METATYPE(FileCallFault)
Q_DECLARE_METATYPE(QVector<FileCallFault>)

// While it lives, the in-place write goes through calls that fail as told,
// and the content of the file each time it is flushed is kept.
class FaultyFileCalls
{
public:
    explicit FaultyFileCalls(QVector<FileCallFault> faults);
    ~FaultyFileCalls();
    FaultyFileCalls(const FaultyFileCalls&) = delete;
    FaultyFileCalls& operator=(const FaultyFileCalls&) = delete;

    // The file's content at each successful fdatasync, in order.
    static const QVector<QByteArray>& flushed();
    // The file's content before each call made on its open descriptor, in
    // order.
    static const QVector<QByteArray>& seenAtEachStep();
};
