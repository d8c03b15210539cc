#pragma once

#include "studentpaths.h"

#include <QByteArray>
#include <QFile>
#include <QTest>

// The launcher's setting file as the in-process tests write and read it.
inline void writeSetting(const QByteArray& content)
{
    QFile file(studentpaths::Setting);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

inline QByteArray readSetting()
{
    QFile file(studentpaths::Setting);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}
