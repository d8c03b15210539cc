#include "launchedserver.h"

#include "detachedlaunch.h"
#include "redirectserver.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A server told to end closes its connections and its threads within
// milliseconds; one that has not ended by then is killed.
constexpr int EndPatienceMs = 2000;
// The first look for the exit after the pipe's end, and the longest pause
// between two looks (for a server that closed its standard error only).
constexpr int FirstCollectMs = 1;
constexpr int LongestCollectMs = 1000;

} // namespace

LaunchedServer::LaunchedServer() = default;

LaunchedServer::~LaunchedServer()
{
    // A server that serves outlives the console; init collects it then.
    notifier_.reset();
    if (errorPipe_ >= 0) {
        ::close(errorPipe_);
    }
}

bool LaunchedServer::start()
{
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        launchError_ = errno;
        return false;
    }
    const zorvik::DetachedProcess process =
        zorvik::launchDetached(redirectserver::Program, redirectserver::arguments(), ends[1]);
    ::close(ends[1]);
    errorPipe_ = ends[0];
    ::fcntl(errorPipe_, F_SETFL, O_NONBLOCK);
    launchError_ = process.error;
    pid_ = process.pid;
    if (process.error != 0) {
        ended_ = true;
        ::close(errorPipe_);
        errorPipe_ = -1;
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(errorPipe_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &LaunchedServer::readAvailable);
    return true;
}

void LaunchedServer::readAvailable()
{
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t got = ::read(errorPipe_, chunk.data(), chunk.size());
        if (got > 0) {
            if (passing_) {
                std::fwrite(chunk.data(), 1, static_cast<size_t>(got), stderr);
                std::fflush(stderr);
            } else {
                output_.append(chunk.data(), static_cast<int>(got));
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            // Nobody else holds the writing end: the server is ending.
            notifier_.reset();
            ::close(errorPipe_);
            errorPipe_ = -1;
            collect();
        }
        return;
    }
}

void LaunchedServer::collect()
{
    if (ended_) {
        return;
    }
    const pid_t collected = ::waitpid(pid_, &waitStatus_, WNOHANG);
    if (collected == pid_ || (collected < 0 && errno == ECHILD)) {
        collector_.reset();
        ended_ = true;
        emit finished();
        return;
    }
    if (!collector_) {
        collector_ = std::make_unique<QTimer>();
        collector_->setSingleShot(true);
        collector_->setInterval(FirstCollectMs);
        connect(collector_.get(), &QTimer::timeout, this, &LaunchedServer::collect);
    } else {
        collector_->setInterval(qMin(collector_->interval() * 2, LongestCollectMs));
    }
    collector_->start();
}

QString LaunchedServer::howItEnded() const
{
    if (!ended_ || launchError_ != 0) {
        return QString();
    }
    if (WIFSIGNALED(waitStatus_)) {
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(waitStatus_));
    }
    return QStringLiteral("exited with status %1").arg(WEXITSTATUS(waitStatus_));
}

void LaunchedServer::passOutputOn()
{
    passing_ = true;
    std::fwrite(output_.constData(), 1, static_cast<size_t>(output_.size()), stderr);
    std::fflush(stderr);
    output_.clear();
}

bool LaunchedServer::waitForEnd(int timeoutMs)
{
    if (ended_) {
        return true;
    }
    QEventLoop loop;
    QTimer patience;
    patience.setSingleShot(true);
    connect(&patience, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &LaunchedServer::finished, &loop, &QEventLoop::quit);
    patience.start(timeoutMs);
    loop.exec();
    return ended_;
}

void LaunchedServer::end()
{
    if (ended_ || pid_ <= 0) {
        return;
    }
    // Stop ends servers by name and by the "0"; a failed Start ends only
    // the one it launched, by its id (not collected yet, so still its own),
    // and must be sure that it has ended before the page is blanked: it may
    // never have come to watch the status file, and only a child of ours
    // may be killed when it does not end on the signal.
    ::kill(pid_, SIGTERM);
    if (!waitForEnd(EndPatienceMs)) {
        ::kill(pid_, SIGKILL);
        waitForEnd(EndPatienceMs);
    }
}
