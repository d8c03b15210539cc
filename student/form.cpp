#include "form.h"

#include "formwidgets.h"
#include "placement.h"
#include "studentpaths.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

using zorvik::actionButton;
using zorvik::horizontalLine;
using zorvik::namedLabel;

void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    zorvik::placeCentred(MainWindow, QSize(300, 290));
    MainWindow->setObjectName(QStringLiteral("MainWindow"));
    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    gridLayout = new QGridLayout(centralwidget);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));

    label = namedLabel(centralwidget, "label");
    label->setText(QString());
    label->setPixmap(QPixmap(studentpaths::Pictures + QStringLiteral("icon.png")));
    label->setAlignment(Qt::AlignCenter);
    gridLayout->addWidget(label, 0, 0, 1, 1);

    line = horizontalLine(centralwidget, "line");
    gridLayout->addWidget(line, 1, 0, 1, 1);

    label_2 = namedLabel(centralwidget, "label_2");
    gridLayout->addWidget(label_2, 2, 0, 1, 1);

    label_3 = namedLabel(centralwidget, "label_3");
    QFont italic;
    italic.setItalic(true);
    label_3->setFont(italic);
    label_3->setStyleSheet(QStringLiteral("color: rgb(255, 85, 0);"));
    label_3->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    gridLayout->addWidget(label_3, 3, 0, 1, 1);

    line_2 = horizontalLine(centralwidget, "line_2");
    gridLayout->addWidget(line_2, 4, 0, 1, 1);

    EditIpAddress = new QLineEdit(centralwidget);
    EditIpAddress->setObjectName(QStringLiteral("EditIpAddress"));
    EditIpAddress->setEchoMode(QLineEdit::Normal);
    gridLayout->addWidget(EditIpAddress, 5, 0, 1, 1);

    BtnStartTest = actionButton(centralwidget, "BtnStartTest",
                                studentpaths::Pictures + QStringLiteral("save.png"));
    gridLayout->addWidget(BtnStartTest, 6, 0, 1, 1);

    line_3 = horizontalLine(centralwidget, "line_3");
    gridLayout->addWidget(line_3, 7, 0, 1, 1);

    label_4 = namedLabel(centralwidget, "label_4");
    QFont small;
    small.setPointSize(8);
    label_4->setFont(small);
    label_4->setStyleSheet(QStringLiteral("color: rgb(169, 169, 169);"));
    label_4->setAlignment(Qt::AlignCenter);
    gridLayout->addWidget(label_4, 8, 0, 1, 1);

    MainWindow->setCentralWidget(centralwidget);
    retranslateUi(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text); };
    MainWindow->setWindowTitle(tr("Zorvik Ученик"));
    label_2->setText(tr("Укажите IP-адрес ПК учителя:"));
    label_3->setText(tr("(IP-адрес > /opt/zorvik-student/setting)"));
    label_4->setText(tr("Версия 1.2 © Zorvik"));
    BtnStartTest->setText(tr("Сохранить настройки"));
    EditIpAddress->setPlaceholderText(tr("Пример: 192.168.0.19"));
}
