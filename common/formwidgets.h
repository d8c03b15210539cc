#pragma once

#include <QSize>
#include <QString>

class QFrame;
class QGridLayout;
class QLabel;
class QMainWindow;
class QPushButton;
class QWidget;

// The small building blocks both forms are made of, each given its object
// name at creation.
namespace zorvik {

// The frame both forms share: the window placed centred at its fixed size
// and named "MainWindow", one central widget `centralwidget` laid out by the
// grid `gridLayout`, which the form then fills.
void frameForm(QMainWindow* window, QSize size, QWidget*& centralwidget, QGridLayout*& gridLayout);

// A form's text, through the "MainWindow" translation context.
QString formText(const char* text);

// A horizontal separator line.
QFrame* horizontalLine(QWidget* parent, const char* objectName);

QLabel* namedLabel(QWidget* parent, const char* objectName);

// A label showing one picture, centred (the program's emblem at the top).
QLabel* pictureLabel(QWidget* parent, const char* objectName, const QString& picturePath);

// An italic label in the given colour, a style sheet colour such as
// "rgb(85, 85, 255)".
QLabel* italicLabel(QWidget* parent, const char* objectName, const QString& colour);

// The small grey centred line at the foot of a form.
QLabel* footerLabel(QWidget* parent, const char* objectName);

// An action button: pointing-hand cursor and an icon made of one picture
// for the normal mode, off state (Qt derives the disabled look).
QPushButton* actionButton(QWidget* parent, const char* objectName, const QString& picturePath);

} // namespace zorvik
