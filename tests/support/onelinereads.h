#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The shared table of one-line reads (tests/data/one-line-reads.tsv), which
// every reader of the format runs: one case per row.
struct OneLineRead
{
    QString name;
    bool missing = false; // no file at all
    QByteArray content;
    bool fails = false; // the read fails
    QString value;
};

// Every case of the table, in its order; a malformed table ends the test
// program with the line at fault.
QVector<OneLineRead> oneLineReads();
