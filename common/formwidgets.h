#pragma once

#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

// The small building blocks both forms are made of, each given its object
// name at creation.
namespace zorvik {

// A horizontal separator line.
QFrame* horizontalLine(QWidget* parent, const char* objectName);

QLabel* namedLabel(QWidget* parent, const char* objectName);

// An action button: pointing-hand cursor and an icon made of one picture
// for the normal mode, off state (Qt derives the disabled look).
QPushButton* actionButton(QWidget* parent, const char* objectName, const QString& picturePath);

} // namespace zorvik
