#pragma once

#include <QPoint>
#include <QSize>

class QWidget;

namespace zorvik {

// How far above the exact centre both windows sit.
constexpr int UpwardShift = 48;

// The pixel size of the whole default screen (the joined desktop where
// several monitors make one), read once per run: a later change of the
// screen does not move the window.
QSize screenSize();

// Top-left corner of a window of the given (even) size, centred on the
// screen and raised by UpwardShift; not clamped, so it may be negative.
QPoint centredPosition(const QSize& screen, const QSize& window);

// Moves the window to its centred position first, then fixes its size so
// that the user cannot resize it.
void placeCentred(QWidget* window, const QSize& fixedSize);

} // namespace zorvik
