#include "formwidgets.h"

#include <QCursor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace zorvik {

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
