#include "launchedserver.h"

#include "detachedlaunch.h"
#include "redirectserver.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// A server told to end closes its connections and its threads within
// milliseconds; one that has not ended by then is killed.
constexpr int EndPatienceMs = 2000;
constexpr int EndPollMs = 20;

} // namespace

LaunchedServer::LaunchedServer() = default;

LaunchedServer::~LaunchedServer()
{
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
    ended_ = process.error != 0;
    return process.error == 0;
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
        if (got == 0) {
            ended_ = true;
        } else if (errno == EINTR) {
            continue;
        }
        return;
    }
}

bool LaunchedServer::poll(int waitMs)
{
    if (ended_ || errorPipe_ < 0) {
        return false;
    }
    pollfd watched{errorPipe_, POLLIN, 0};
    if (::poll(&watched, 1, waitMs) > 0) {
        readAvailable();
    }
    if (ended_) {
        notifier_.reset();
        ::close(errorPipe_);
        errorPipe_ = -1;
    }
    return !ended_;
}

void LaunchedServer::passOutputOn()
{
    passing_ = true;
    std::fwrite(output_.constData(), 1, static_cast<size_t>(output_.size()), stderr);
    std::fflush(stderr);
    output_.clear();
    // What is in the pipe already goes now, the rest as it comes.
    if (!poll(0)) {
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(errorPipe_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { poll(0); });
}

void LaunchedServer::end()
{
    if (ended_ || pid_ <= 0) {
        return;
    }
    // Not ended: its pipe is open, so the process id is still its own.
    ::kill(pid_, SIGTERM);
    QElapsedTimer waited;
    waited.start();
    bool killed = false;
    while (poll(EndPollMs) && !waited.hasExpired(qint64{2} * EndPatienceMs)) {
        if (!killed && waited.hasExpired(EndPatienceMs)) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
    }
}
