#pragma once

#include "filefailure.h"
#include "form.h"

#include <QMainWindow>

// The teacher console's main window: the saved test address, the field to
// save a new one, and the buttons that start and stop the redirect service.
class ExampleApp : public QMainWindow, public Ui_MainWindow
{
    Q_OBJECT

public:
    ExampleApp();

    void text_input(const QString& text);
    void save_address();
    void start_server();
    void stop_server();

private:
    // Start found the address unreadable or the page unwritable: nothing is
    // started, status is not touched, and the teacher is told why.
    void refuse_start(const zorvik::FileFailure& failure);

    // The field's whole text after the user's last edit.
    QString address;
};
