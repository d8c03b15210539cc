// The yardsticks for start-up, the least a Qt program of this kind does.
//   bareqt               a fixed-size window holding one label, shown, and
//                        the event loop (same size as the teacher console's)
//   bareqt --probe ADDR  the application object, the student launcher's form
//                        built and never shown (its own Ui_MainWindow, linked
//                        from the launcher's library), one curl run on ADDR
//                        waited for, then the immediate end of the process:
//                        the launcher's stored-address path without its
//                        platform gate, its setting file and its launch
// Qt's GL integration is whatever the environment says: the harness runs
// both with Qt's defaults and with QT_XCB_GL_INTEGRATION=none.

#include "form.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStringList>
#include <QWidget>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The teacher console's window size, so that both map the same area.
constexpr int kWidth = 500;
constexpr int kHeight = 410;

// curl started as the launcher starts it: posix_spawn, the null device on its
// standard streams, "--" before the target.
int probe(const char* address)
{
    QMainWindow window;
    Ui_MainWindow form;
    form.setupUi(&window);

    char program[] = "curl";
    char endOfOptions[] = "--";
    char* const argv[] = {program, endOfOptions, const_cast<char*>(address), nullptr};
    posix_spawn_file_actions_t streams;
    posix_spawn_file_actions_init(&streams);
    posix_spawn_file_actions_addopen(&streams, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&streams, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &streams, nullptr, argv, environ) != 0) {
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ::_exit(1);
        }
    }
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) {
        return probe(argv[2]);
    }
    QWidget window;
    QLabel label(QStringLiteral("bare Qt"), &window);
    window.setWindowTitle(QStringLiteral("bare Qt"));
    window.setFixedSize(kWidth, kHeight);
    window.show();
    return QApplication::exec();
}
