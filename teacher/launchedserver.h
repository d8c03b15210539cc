#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

// The server as this console's Start launches it: detached like the
// restore's, but with its standard error on a pipe that the console reads,
// so that the check after the launch sees what the server says. The console
// is the server's parent and alone collects it, by its pid, once it has
// ended: until then the pid cannot be another process's, so signalling it
// is safe. Everything is driven by the event loop: the window keeps
// painting while the console waits for it.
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

    // Whether it has ended and been collected; how, for the line on
    // standard error ("exited with status 1", "killed by signal 9").
    bool ended() const { return ended_; }
    QString howItEnded() const;
    // Everything it wrote while watched, not yet passed on.
    const QByteArray& output() const { return output_; }

    // The check is over and the server serves: what it wrote so far and all
    // it writes while the console runs go on to the console's standard error.
    void passOutputOn();

    // SIGTERM to it and a bounded wait for its end, SIGKILL if it does not.
    void end();

    // Runs the event loop until it has ended or the time is up; whether it
    // has ended.
    bool waitForEnd(int timeoutMs);

signals:
    // Once, when it has ended and been collected.
    void finished();

private:
    void readAvailable();
    void collect();

    pid_t pid_ = 0;
    int launchError_ = 0;
    int errorPipe_ = -1;
    int waitStatus_ = 0;
    bool ended_ = false;
    bool passing_ = false;
    QByteArray output_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // After the pipe's end: the exit follows within microseconds, a server
    // that closed its standard error and runs on is looked at less often.
    std::unique_ptr<QTimer> collector_;
};
