// The yardsticks for start-up, the least a Qt program of this kind does.
//   bareqt               a fixed-size window holding one label, shown, and
//                        the event loop (same size as the teacher console's)
//   bareqt --probe ADDR  the application object, one curl run on ADDR
//                        waited for, then the immediate end of the process:
//                        the student launcher's stored-address path without
//                        its form and its launch
// Qt's GL integration is whatever the environment says: the harness runs
// both with Qt's defaults and with QT_XCB_GL_INTEGRATION=none.

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QStringList>
#include <QWidget>
#include <cstring>
#include <unistd.h>

namespace {

// The teacher console's window size, so that both map the same area.
constexpr int kWidth = 500;
constexpr int kHeight = 410;

int probe(const char* address)
{
    QProcess curl;
    curl.setStandardInputFile(QProcess::nullDevice());
    curl.setStandardOutputFile(QProcess::nullDevice());
    curl.setStandardErrorFile(QProcess::nullDevice());
    curl.start(QStringLiteral("curl"), {QStringLiteral("--"), QString::fromLocal8Bit(address)});
    curl.waitForFinished(-1);
    ::_exit(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0 ? 0 : 1);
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
