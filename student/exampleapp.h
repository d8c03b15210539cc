#pragma once

#include "form.h"

#include <QMainWindow>

// The student launcher's main window. With a teacher address stored it is
// never shown: the constructor probes and launches and ends the process.
// Otherwise it asks for the address of the teacher PC.
class ExampleApp : public QMainWindow, public Ui_MainWindow
{
    Q_OBJECT

public:
    ExampleApp();

    void text_input(const QString& text);
    void save_address();

private:
    // The field's whole text after the user's last edit, untrimmed.
    QString address;
};
