#include "placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace zorvik {

QSize screenSize()
{
    static const QSize size = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? screen->virtualSize() : QSize(0, 0);
    }();
    return size;
}

QPoint centredPosition(const QSize& screen, const QSize& window)
{
    return {screen.width() / 2 - window.width() / 2,
            screen.height() / 2 - window.height() / 2 - UpwardShift};
}

void placeCentred(QWidget* window, const QSize& fixedSize)
{
    window->move(centredPosition(screenSize(), fixedSize));
    window->resize(fixedSize);
    window->setMinimumSize(fixedSize);
    window->setMaximumSize(fixedSize);
}

} // namespace zorvik
