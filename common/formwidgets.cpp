/*
 * Builds the common pieces of a form: its frame, separators, labels and buttons. frameForm() comes
 * first and hands back the central widget and its grid; the other functions create single widgets,
 * which the caller still has to place in a layout. The picture, italic and footer labels all start
 * from namedLabel(). Each widget belongs to the parent it is given, so callers need not delete it
 * while that parent is set.
 */
#include "formwidgets.h"

#include "placement.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>

namespace zorvik {

void frameForm(QMainWindow* window, QSize size, QWidget*& centralwidget, QGridLayout*& gridLayout)
{
    placeCentred(window, size);
    window->setObjectName(QStringLiteral("MainWindow"));
    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    // Constructing the grid with the widget also installs it as that widget's layout.
    gridLayout = new QGridLayout(centralwidget);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
}

QString formText(const char* text)
{
    // Without a matching translation Qt returns the source text itself.
    return QCoreApplication::translate("MainWindow", text);
}

QFrame* horizontalLine(QWidget* parent, const char* objectName)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(objectName));
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Sunken);
    return frame;
}

QLabel* namedLabel(QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    return label;
}

QLabel* pictureLabel(QWidget* parent, const char* objectName, const QString& picturePath)
{
    QLabel* label = namedLabel(parent, objectName);
    label->setText(QString());
    // A picture that cannot be loaded gives a null pixmap, so the label just stays empty.
    label->setPixmap(QPixmap(picturePath));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* italicLabel(QWidget* parent, const char* objectName, const QString& colour)
{
    QLabel* label = namedLabel(parent, objectName);
    // A default QFont is the application's font, so only the slant differs from other labels.
    QFont italic;
    italic.setItalic(true);
    label->setFont(italic);
    // The colour goes into the style sheet unchecked and must be valid there.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return label;
}

QLabel* footerLabel(QWidget* parent, const char* objectName)
{
    QLabel* label = namedLabel(parent, objectName);
    QFont small;
    // Points, not pixels, so the size follows the screen's resolution.
    small.setPointSize(8);
    label->setFont(small);
    label->setStyleSheet(QStringLiteral("color: rgb(169, 169, 169);"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QPushButton* actionButton(QWidget* parent, const char* objectName, const QString& picturePath)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setCursor(QCursor(Qt::PointingHandCursor));
    QIcon icon;
    icon.addFile(picturePath, QSize(), QIcon::Normal, QIcon::Off);
    button->setIcon(icon);
    return button;
}

} // namespace zorvik
