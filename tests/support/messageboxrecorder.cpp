/*
 * Puts a handler in place of the screen that takes a snapshot of each box, runs the test's
 * callback and returns an answer.
 */
#include "messageboxrecorder.h"

#include <QMainWindow>
#include <utility>

MessageBoxRecorder::MessageBoxRecorder(QList<QMessageBox::StandardButton> answers,
                                       std::function<void()> whileOpen)
    : answers_(std::move(answers)), whileOpen_(std::move(whileOpen))
{
    zorvik::MessageBox::setHandler([this](zorvik::MessageBox::Kind kind, QWidget* parent,
                                          const QString& title, const QString& text) {
        const auto* window = qobject_cast<QMainWindow*>(parent);
        const bool centralEnabled = window != nullptr && window->centralWidget() != nullptr &&
                                    window->centralWidget()->isEnabled();
        // Appended before whileOpen_ runs, so the callback finds the open box last in the list and
        // can tell by the count which one it is.
        boxes.append({kind, parent, title, text, centralEnabled});
        if (whileOpen_) {
            whileOpen_();
        }
        return answers_.isEmpty() ? answer : answers_.takeFirst();
    });
}

MessageBoxRecorder::~MessageBoxRecorder()
{
    zorvik::MessageBox::setHandler({});
}
