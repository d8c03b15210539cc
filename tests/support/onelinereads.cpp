#include "onelinereads.h"

#include <QFile>
#include <QList>
#include <QtGlobal>

namespace {

// The table's escapes: \n \r \t \\ and \xHH; other bytes stand for themselves.
QByteArray unescaped(const QByteArray& field, int lineNumber)
{
    QByteArray bytes;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) != '\\') {
            bytes += field.at(i);
            continue;
        }
        const char escape = i + 1 < field.size() ? field.at(i + 1) : '\0';
        bool ok = true;
        switch (escape) {
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case '\\':
            bytes += '\\';
            break;
        case 'x':
            bytes += static_cast<char>(field.mid(i + 2, 2).toInt(&ok, 16));
            ok = ok && i + 3 < field.size();
            i += 2;
            break;
        default:
            ok = false;
        }
        if (!ok) {
            qFatal("%s:%d: a bad escape in \"%s\"", ZORVIK_ONE_LINE_READS, lineNumber,
                   field.constData());
        }
        ++i;
    }
    return bytes;
}

} // namespace

QVector<OneLineRead> oneLineReads()
{
    QFile table(QStringLiteral(ZORVIK_ONE_LINE_READS));
    if (!table.open(QIODevice::ReadOnly)) {
        qFatal("cannot read %s: %s", ZORVIK_ONE_LINE_READS, qPrintable(table.errorString()));
    }
    QVector<OneLineRead> cases;
    int lineNumber = 0;
    while (!table.atEnd()) {
        QByteArray line = table.readLine();
        ++lineNumber;
        if (line.endsWith('\n')) {
            line.chop(1);
        }
        if (line.startsWith('#')) {
            continue;
        }
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3 || fields.at(0).isEmpty()) {
            qFatal("%s:%d: not a name, the bytes and the value, separated by tabs",
                   ZORVIK_ONE_LINE_READS, lineNumber);
        }
        OneLineRead read;
        read.name = QString::fromUtf8(fields.at(0));
        read.missing = fields.at(1) == "<missing>";
        if (!read.missing) {
            read.content = unescaped(fields.at(1), lineNumber);
        }
        read.fails = fields.at(2) == "<fails>";
        if (!read.fails) {
            read.value = QString::fromUtf8(unescaped(fields.at(2), lineNumber));
        }
        cases.append(read);
    }
    return cases;
}
