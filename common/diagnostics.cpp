/*
 * Writes one-line reports to standard error and counts characters by code point.
 */
#include "diagnostics.h"

#include <QVector>
#include <cerrno>
#include <cstdio>

namespace zorvik {

void reportError(const QString& line)
{
    const QByteArray text =
        QString::fromUtf8(program_invocation_short_name).toUtf8() + ": " + line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

int codePointCount(const QString& text)
{
    // A surrogate pair becomes one element: an emoji of size() 2 counts as 1.
    return text.toUcs4().size();
}

} // namespace zorvik
