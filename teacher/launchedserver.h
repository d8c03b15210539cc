#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <sys/types.h>

class QSocketNotifier;

// The server as this console's Start launches it: detached like the
// restore's, but with its standard error on a pipe that the console reads,
// so that the check after the launch sees what the server says and when it
// ends (the pipe's end of file: nobody else holds its writing end).
class LaunchedServer : public QObject
{
    Q_OBJECT

public:
    LaunchedServer();
    ~LaunchedServer() override;
    LaunchedServer(const LaunchedServer&) = delete;
    LaunchedServer& operator=(const LaunchedServer&) = delete;

    // Launches it; false when it could not be started (launchError()).
    bool start();
    int launchError() const { return launchError_; }

    // Takes what the server wrote since the last look, without waiting for
    // more than `waitMs` for the first of it; false once it has ended.
    bool poll(int waitMs);
    bool ended() const { return ended_; }
    // Everything it wrote while watched, not yet passed on.
    const QByteArray& output() const { return output_; }

    // The check is over and the server serves: what it wrote so far and all
    // it writes while the console runs go on to the console's standard error.
    void passOutputOn();

    // SIGTERM to it and a bounded wait for its end, SIGKILL if it does not.
    void end();

private:
    void readAvailable();

    pid_t pid_ = 0;
    int launchError_ = 0;
    int errorPipe_ = -1;
    bool ended_ = false;
    bool passing_ = false;
    QByteArray output_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
