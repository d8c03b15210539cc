#pragma once

#include <QPoint>
#include <QSize>
#include <functional>

class QWidget;

namespace zorvik {

// How far above the exact centre both windows sit.
constexpr int UpwardShift = 48;

// The pixel size of the whole default screen (the joined desktop where
// several monitors make one), read once per run: a later change of the
// screen does not move the window.
QSize screenSize();

// Where screenSize() takes the size from the one time it reads it: Qt's
// primary screen, or what a test puts in its place to see how often it is
// asked. An empty reader restores Qt's.
void setScreenSizeReader(std::function<QSize()> reader);

// Top-left corner of a window of the given (even) size, centred on the
// screen and raised by UpwardShift; not clamped, so it may be negative.
QPoint centredPosition(const QSize& screen, const QSize& window);

// Moves the window to its centred position first, then fixes its size so
// that the user cannot resize it.
void placeCentred(QWidget* window, const QSize& fixedSize);

} // namespace zorvik
