/*
 * Shows message boxes through one path: the three public calls pass their kind to show(), which
 * adds the common title. A handler, if set, takes the place of Qt's box and supplies the answer;
 * otherwise Qt's modal box blocks until it is closed.
 */
#include "messagebox.h"

namespace zorvik {

namespace {
MessageBox::Handler& handler()
{
    // Created at first use, so it does not depend on static initialisation order.
    static MessageBox::Handler instance;
    return instance;
}
} // namespace

const QString& MessageBox::title()
{
    static const QString text = QStringLiteral("Внимание!");
    return text;
}

QMessageBox::StandardButton MessageBox::question(QWidget* parent, const QString& text)
{
    return show(Kind::Question, parent, text);
}

void MessageBox::information(QWidget* parent, const QString& text)
{
    show(Kind::Information, parent, text);
}

void MessageBox::warning(QWidget* parent, const QString& text)
{
    show(Kind::Warning, parent, text);
}

void MessageBox::setHandler(Handler newHandler)
{
    // An empty handler brings Qt's own boxes back.
    handler() = std::move(newHandler);
}

QMessageBox::StandardButton MessageBox::show(Kind kind, QWidget* parent, const QString& text)
{
    if (handler()) {
        return handler()(kind, parent, title(), text);
    }
    switch (kind) {
    case Kind::Question:
        return QMessageBox::question(parent, title(), text, QMessageBox::Yes | QMessageBox::No);
    case Kind::Information:
        return QMessageBox::information(parent, title(), text);
    case Kind::Warning:
        return QMessageBox::warning(parent, title(), text);
    }
    // Reached only by a value outside the enumerators.
    return QMessageBox::NoButton;
}

} // namespace zorvik
