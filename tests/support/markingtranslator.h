#pragma once

#include <QStringList>
#include <QTranslator>

// Marks every text it is asked for as <text>, and remembers from which
// context: a text that shows unmarked did not go through translation.
class MarkingTranslator : public QTranslator
{
public:
    QString translate(const char* context, const char* sourceText, const char* = nullptr,
                      int = -1) const override
    {
        contexts.append(QString::fromUtf8(context));
        return QStringLiteral("<%1>").arg(QString::fromUtf8(sourceText));
    }
    mutable QStringList contexts;
};
