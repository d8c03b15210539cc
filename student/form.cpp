/*
 * Builds the student window's form in one grid column, rows 0 to 8 from the picture down to the
 * version line. setupUi creates the widgets and ends with retranslateUi, which puts in the texts.
 * ExampleApp then connects the field and the button, so nothing here reacts to input.
 */
#include "form.h"

#include "formwidgets.h"
#include "studentpaths.h"

using zorvik::actionButton;
using zorvik::footerLabel;
using zorvik::formText;
using zorvik::horizontalLine;
using zorvik::italicLabel;
using zorvik::namedLabel;
using zorvik::pictureLabel;

void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    // centralwidget and gridLayout are null until this call, and everything below uses them, so it
    // has to come first.
    zorvik::frameForm(MainWindow, QSize(300, 290), centralwidget, gridLayout);

    label =
        pictureLabel(centralwidget, "label", studentpaths::Pictures + QStringLiteral("icon.png"));
    gridLayout->addWidget(label, 0, 0, 1, 1);

    line = horizontalLine(centralwidget, "line");
    gridLayout->addWidget(line, 1, 0, 1, 1);

    label_2 = namedLabel(centralwidget, "label_2");
    gridLayout->addWidget(label_2, 2, 0, 1, 1);

    label_3 = italicLabel(centralwidget, "label_3", QStringLiteral("rgb(255, 85, 0)"));
    label_3->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    gridLayout->addWidget(label_3, 3, 0, 1, 1);

    line_2 = horizontalLine(centralwidget, "line_2");
    gridLayout->addWidget(line_2, 4, 0, 1, 1);

    EditIpAddress = new QLineEdit(centralwidget);
    EditIpAddress->setObjectName(QStringLiteral("EditIpAddress"));
    EditIpAddress->setEchoMode(QLineEdit::Normal);
    gridLayout->addWidget(EditIpAddress, 5, 0, 1, 1);

    // Despite its name this button saves: its click runs save_address, and ExampleApp keeps it
    // disabled until more than five characters are typed.
    BtnStartTest = actionButton(centralwidget, "BtnStartTest",
                                studentpaths::Pictures + QStringLiteral("save.png"));
    gridLayout->addWidget(BtnStartTest, 6, 0, 1, 1);

    line_3 = horizontalLine(centralwidget, "line_3");
    gridLayout->addWidget(line_3, 7, 0, 1, 1);

    label_4 = footerLabel(centralwidget, "label_4");
    gridLayout->addWidget(label_4, 8, 0, 1, 1);

    MainWindow->setCentralWidget(centralwidget);
    retranslateUi(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    MainWindow->setWindowTitle(formText("Zorvik Ученик"));
    label_2->setText(formText("Укажите IP-адрес ПК учителя:"));
    // The path is spelled out here, not taken from studentpaths::Setting, so the two have to
    // change together.
    label_3->setText(formText("(IP-адрес > /opt/zorvik-student/setting)"));
    label_4->setText(formText("Версия 1.2 © Zorvik"));
    BtnStartTest->setText(formText("Сохранить настройки"));
    EditIpAddress->setPlaceholderText(formText("Пример: 192.168.0.19"));
}
