#include "probeandlaunch.h"

#include "detachedlaunch.h"
#include "diagnostics.h"
#include "processexit.h"
#include "studentpaths.h"

#include <QByteArray>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The port of the teacher's redirect service.
const QString ServicePort = QStringLiteral("8000");
// The browser's application window, 1280 x 800 pixels.
const QString BrowserWindowSize = QStringLiteral("1280,800");
// The resolution at which the viewer shows the error picture.
const QString ViewerResolution = QStringLiteral("128");

enum class ProbeOutcome { Reachable, Unreachable, CurlNotStarted };

// curl is started with posix_spawn rather than QProcess: QProcess forks the
// whole launcher, which costs a few milliseconds of every start. Waiting for
// curl has no time limit: how long a failed probe lasts is curl's and the
// network's matter alone.
ProbeOutcome probe(const QString& address, QString* startError)
{
    // "--" ends curl's options: an address that begins with a hyphen is still
    // the target.
    QByteArray program("curl");
    QByteArray endOfOptions("--");
    QByteArray target = probeTarget(address).toLocal8Bit();
    char* const argv[] = {program.data(), endOfOptions.data(), target.data(), nullptr};

    posix_spawn_file_actions_t streams;
    posix_spawn_file_actions_init(&streams);
    posix_spawn_file_actions_addopen(&streams, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&streams, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &streams, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&streams);
    if (error != 0) {
        *startError = zorvik::launchFailureCause(QString::fromLatin1(program), error);
        return ProbeOutcome::CurlNotStarted;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return ProbeOutcome::Unreachable;
        }
    }
    const bool answered = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return answered ? ProbeOutcome::Reachable : ProbeOutcome::Unreachable;
}

} // namespace

QString probeTarget(const QString& address)
{
    return address + QLatin1Char(':') + ServicePort;
}

QString pageAddress(const QString& address)
{
    return QStringLiteral("http://") + address + QLatin1Char(':') + ServicePort + QLatin1Char('/');
}

void probe_and_launch(const QString& address, CurlUnavailable whenCurlUnavailable)
{
    QString startError;
    const ProbeOutcome outcome = probe(address, &startError);
    if (outcome == ProbeOutcome::CurlNotStarted) {
        const QString line = QStringLiteral("cannot start curl: %1").arg(startError);
        if (whenCurlUnavailable == CurlUnavailable::FailStartup) {
            zorvik::failStartup(line);
        }
        zorvik::reportError(line);
    }
    if (outcome == ProbeOutcome::Reachable) {
        zorvik::launchDetached(QStringLiteral("chromium"),
                               {QStringLiteral("--app=") + pageAddress(address),
                                QStringLiteral("--window-size=") + BrowserWindowSize});
    } else {
        zorvik::launchDetached(QStringLiteral("mupdf"), {QStringLiteral("-r"), ViewerResolution,
                                                         studentpaths::ErrorPicture});
    }
    zorvik::immediateExit();
}
