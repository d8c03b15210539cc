#pragma once

#include "messagebox.h"

#include <QList>
#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

// One box as the code under test asked for it.
struct RecordedBox
{
    zorvik::MessageBox::Kind kind;
    QWidget* parent;
    QString title;
    QString text;
    // Whether the parent window's central widget took input while the box
    // was open (false also for a parent that is no main window).
    bool centralEnabledWhileOpen;
};

// While it lives, every message box goes here instead of to the screen: it
// is recorded, then whileOpen runs (as if the user looked around), then it
// is answered with the next of the given answers, once they are used up
// with `answer`.
class MessageBoxRecorder
{
public:
    explicit MessageBoxRecorder(QList<QMessageBox::StandardButton> answers = {},
                                std::function<void()> whileOpen = {});
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    QMessageBox::StandardButton answer = QMessageBox::Ok;
    QList<RecordedBox> boxes;

private:
    QList<QMessageBox::StandardButton> answers_;
    std::function<void()> whileOpen_;
};
