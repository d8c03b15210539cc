#pragma once

#include <QMessageBox>
#include <functional>

namespace zorvik {

// The one seam through which every message box of the programs passes, so
// that in-process tests can see and answer them. Every box is titled
// "Внимание!".
class MessageBox
{
public:
    enum class Kind { Question, Information, Warning };
    using Handler = std::function<QMessageBox::StandardButton(
        Kind kind, QWidget* parent, const QString& title, const QString& text)>;

    static const QString& title();

    // Qt's question box with Yes and No; the program chooses no default button.
    static QMessageBox::StandardButton question(QWidget* parent, const QString& text);
    static void information(QWidget* parent, const QString& text);
    static void warning(QWidget* parent, const QString& text);

    // An empty handler restores the real boxes.
    static void setHandler(Handler handler);

private:
    static QMessageBox::StandardButton show(Kind kind, QWidget* parent, const QString& text);
};

} // namespace zorvik
