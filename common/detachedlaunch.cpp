#include "detachedlaunch.h"

#include "diagnostics.h"
#include "programentry.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zorvik {

namespace {

// Set by the programs for themselves alone (see programentry.h).
constexpr char GlIntegrationSetting[] = "QT_XCB_GL_INTEGRATION=";

// Our environment as the user started us: without the GL setting that the
// programs made for themselves.
std::vector<char*> launchEnvironment()
{
    std::vector<char*> variables;
    const bool dropGlSetting = glIntegrationTurnedOff();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (dropGlSetting &&
            std::strncmp(*entry, GlIntegrationSetting, sizeof GlIntegrationSetting - 1) == 0) {
            continue;
        }
        variables.push_back(*entry);
    }
    variables.push_back(nullptr);
    return variables;
}

// A detached program outlives us: standard input from the null device,
// output and error ours, a session of its own. A waited-for one is ours:
// every stream on the null device, in our process group.
enum class StartKind { Detached, Waited };

// posix_spawnp starts the program itself: no fork of our whole process (as
// QProcess would, a few milliseconds of every start), no intermediate
// process, and the errno of a failed exec comes back to us.
// A standard error of -1 is the caller's own, or the null device for a
// waited-for one.
int spawn(const QString& program, const QStringList& arguments, StartKind kind, pid_t* pid,
          int standardError = -1)
{
    // The bytes as QProcess would pass them; they live until the spawn returns.
    std::vector<QByteArray> encoded{QFile::encodeName(program)};
    std::transform(arguments.cbegin(), arguments.cend(), std::back_inserter(encoded),
                   [](const QString& argument) { return argument.toLocal8Bit(); });
    std::vector<char*> argv;
    std::transform(encoded.begin(), encoded.end(), std::back_inserter(argv),
                   [](QByteArray& bytes) { return bytes.data(); });
    argv.push_back(nullptr);
    std::vector<char*> environment = launchEnvironment();

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (kind == StartKind::Waited) {
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (standardError >= 0) {
        posix_spawn_file_actions_adddup2(&files, standardError, STDERR_FILENO);
    }

    // As if started from a fresh shell: default signal dispositions (Qt
    // ignores SIGPIPE) and nothing blocked. A detached one away from our
    // process group and terminal.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (kind == StartKind::Detached) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t signalSet;
    sigemptyset(&signalSet);
    posix_spawnattr_setsigmask(&attributes, &signalSet);
    sigaddset(&signalSet, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signalSet);

    const int error =
        ::posix_spawnp(pid, argv[0], &files, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return error;
}

// The search path as posix_spawnp walks it (glibc's default where PATH is
// unset).
QByteArray searchPath()
{
    return qEnvironmentVariableIsSet("PATH") ? qgetenv("PATH") : QByteArrayLiteral("/bin:/usr/bin");
}

// The first file of that name on the search path, found or not executable.
QString firstOnSearchPath(const QString& program)
{
    const QByteArray name = QFile::encodeName(program);
    for (const QByteArray& directory : searchPath().split(':')) {
        const QByteArray candidate =
            (directory.isEmpty() ? QByteArrayLiteral(".") : directory) + '/' + name;
        struct stat info
        {
        };
        if (::stat(candidate.constData(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            return QFile::decodeName(candidate);
        }
    }
    return QString();
}

} // namespace

// The search path is looked at only here, after a failed start, so that a
// launch costs nothing more. EACCES also comes from a directory on the path
// that cannot be searched; the program is then not found as far as we can
// tell.
QString launchFailureCause(const QString& program, int error)
{
    QString systemText = QString::fromLocal8Bit(std::strerror(error));
    if (program.contains(QLatin1Char('/')) || (error != ENOENT && error != EACCES)) {
        return systemText;
    }
    const QString found = error == EACCES ? firstOnSearchPath(program) : QString();
    if (!found.isEmpty()) {
        return QStringLiteral("%1 is not executable (%2)").arg(found, systemText);
    }
    return QStringLiteral("not found on the search path (PATH=%1)")
        .arg(QString::fromLocal8Bit(searchPath()));
}

DetachedProcess launchDetached(const QString& program, const QStringList& arguments,
                               int standardError)
{
    DetachedProcess process;
    process.error = spawn(program, arguments, StartKind::Detached, &process.pid, standardError);
    return process;
}

void launchDetached(const QString& program, const QStringList& arguments)
{
    const DetachedProcess process = launchDetached(program, arguments, -1);
    if (process.error != 0) {
        reportError(QStringLiteral("cannot start %1: %2")
                        .arg(program, launchFailureCause(program, process.error)));
    }
}

RunOutcome runToEnd(const QString& program, const QStringList& arguments, int* startError)
{
    pid_t pid = 0;
    const int error = spawn(program, arguments, StartKind::Waited, &pid);
    if (error != 0) {
        *startError = error;
        return RunOutcome::NotStarted;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return RunOutcome::Failed;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunOutcome::Succeeded
                                                         : RunOutcome::Failed;
}

} // namespace zorvik
