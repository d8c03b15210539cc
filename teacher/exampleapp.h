#pragma once

#include "filefailure.h"
#include "form.h"

#include <QMainWindow>
#include <memory>

class LaunchedServer;

// The teacher console's main window: the saved test address, the field to
// save a new one, and the buttons that start and stop the redirect service.
class ExampleApp : public QMainWindow, public Ui_MainWindow
{
    Q_OBJECT

public:
    ExampleApp();
    ~ExampleApp() override;

    void text_input(const QString& text);
    void save_address();
    void start_server();
    void stop_server();

private:
    // Start found the address unreadable or the page unwritable: nothing is
    // started, status is not touched, and the teacher is told why.
    void refuse_start(const zorvik::FileFailure& failure);
    // Start failed after storing "1": our server ended, the state and the
    // page as Stop leaves them, the controls as stopped, the teacher told
    // why (and what of that could not be written).
    void undo_start(const QString& told);
    // The controls of the running or the stopped state.
    void show_running(bool running);

    // The field's whole text after the user's last edit.
    QString address;
    // The server this run's Start launched, whose words go on to our
    // standard error while the console runs.
    std::unique_ptr<LaunchedServer> server;
};
