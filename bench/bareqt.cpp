// The yardstick for start-up: an empty fixed-size window with Qt's defaults,
// nothing else (same size as the teacher console's window).

#include <QApplication>
#include <QWidget>

namespace {

// The teacher console's window size, so that both map the same area.
constexpr int kWidth = 500;
constexpr int kHeight = 410;

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare Qt"));
    window.setFixedSize(kWidth, kHeight);
    window.show();
    return application.exec();
}
