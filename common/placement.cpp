/*
 * Reads the screen size once, through a replaceable reader, and centres fixed-size windows by that
 * remembered value. A reader has to be set before the first screenSize() call to have an effect.
 */
#include "placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <optional>

namespace zorvik {

namespace {

QSize primaryScreenSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->virtualSize() : QSize(0, 0);
}

std::function<QSize()>& screenSizeReader()
{
    static std::function<QSize()> reader = primaryScreenSize;
    return reader;
}

} // namespace

QSize screenSize()
{
    static std::optional<QSize> size;
    // A 0x0 result, as with no primary screen, is remembered too and not asked for again.
    if (!size) {
        size = screenSizeReader()();
    }
    return *size;
}

void setScreenSizeReader(std::function<QSize()> reader)
{
    screenSizeReader() = reader ? std::move(reader) : primaryScreenSize;
}

QPoint centredPosition(const QSize& screen, const QSize& window)
{
    // A 800x600 window on a 1920x1080 screen lands at x = 960 - 400 = 560, y = 540 - 300 - 48 =
    // 192.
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
