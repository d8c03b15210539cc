/*
 * Builds the teacher console's form on a grid of two columns and rows 0 to 13. Widgets are created
 * in keyboard focus order, not from top to bottom, so each addWidget call names its own cell, and
 * sorting the blocks by row would change how Tab moves. setupUi ends with retranslateUi, which
 * sets the texts; ExampleApp then puts in the saved address and switches the controls to the
 * running or stopped state.
 */
#include "form.h"

#include "formwidgets.h"
#include "teacherpaths.h"

using zorvik::actionButton;
using zorvik::footerLabel;
using zorvik::formText;
using zorvik::horizontalLine;
using zorvik::italicLabel;
using zorvik::namedLabel;
using zorvik::pictureLabel;

void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    zorvik::frameForm(MainWindow, QSize(500, 410), centralwidget, gridLayout);

    ButtonStopTest = actionButton(centralwidget, "ButtonStopTest",
                                  teacherpaths::Pictures + QStringLiteral("stop.png"));
    // Row 9 is the only one shared by two widgets: Start takes column 0 and Stop column 1, while
    // the widgets of the other rows span both.
    gridLayout->addWidget(ButtonStopTest, 9, 1, 1, 1);

    EditAssress = new QLineEdit(centralwidget);
    EditAssress->setObjectName(QStringLiteral("EditAssress"));
    gridLayout->addWidget(EditAssress, 6, 0, 1, 2);

    line_3 = horizontalLine(centralwidget, "line_3");
    gridLayout->addWidget(line_3, 8, 0, 1, 2);
    line_4 = horizontalLine(centralwidget, "line_4");
    gridLayout->addWidget(line_4, 12, 0, 1, 2);
    line_2 = horizontalLine(centralwidget, "line_2");
    gridLayout->addWidget(line_2, 4, 0, 1, 2);

    LabelNowAddress =
        italicLabel(centralwidget, "LabelNowAddress", QStringLiteral("rgb(85, 85, 255)"));
    // The address is shown as saved: Qt would take one that looks like
    // markup (a "<b>") as rich text.
    LabelNowAddress->setTextFormat(Qt::PlainText);
    gridLayout->addWidget(LabelNowAddress, 3, 0, 1, 2);

    label_5 = footerLabel(centralwidget, "label_5");
    gridLayout->addWidget(label_5, 13, 0, 1, 2);

    label_2 = namedLabel(centralwidget, "label_2");
    gridLayout->addWidget(label_2, 2, 0, 1, 2);
    label_3 = namedLabel(centralwidget, "label_3");
    gridLayout->addWidget(label_3, 5, 0, 1, 2);

    label =
        pictureLabel(centralwidget, "label", teacherpaths::Pictures + QStringLiteral("icon.png"));
    gridLayout->addWidget(label, 0, 0, 1, 2);

    ButtonStartTest = actionButton(centralwidget, "ButtonStartTest",
                                   teacherpaths::Pictures + QStringLiteral("start.png"));
    gridLayout->addWidget(ButtonStartTest, 9, 0, 1, 1);

    line = horizontalLine(centralwidget, "line");
    gridLayout->addWidget(line, 1, 0, 1, 2);

    ButtonSaveSddress = actionButton(centralwidget, "ButtonSaveSddress",
                                     teacherpaths::Pictures + QStringLiteral("save.png"));
    // Row 7 puts Save right under the field in row 6, yet Tab goes from the field to Start first,
    // because Start was created earlier.
    gridLayout->addWidget(ButtonSaveSddress, 7, 0, 1, 2);

    label_4 = namedLabel(centralwidget, "label_4");
    label_4->setAlignment(Qt::AlignCenter);
    label_4->setStyleSheet(
        QStringLiteral("background-color: rgb(255, 255, 255);\ncolor: rgb(255, 85, 0);"));
    gridLayout->addWidget(label_4, 11, 0, 1, 2);

    line_5 = horizontalLine(centralwidget, "line_5");
    gridLayout->addWidget(line_5, 10, 0, 1, 2);

    MainWindow->setCentralWidget(centralwidget);
    // Has to follow the creation of the widgets: it writes through pointers that are null until
    // then.
    retranslateUi(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    MainWindow->setWindowTitle(formText("Zorvik Учитель"));
    ButtonStopTest->setText(formText("Остановить сервис"));
    // The ExampleApp constructor replaces this text with the saved address or a notice that none
    // is set. Calling retranslateUi again later would put it back over the address.
    LabelNowAddress->setText(formText("сайт в сети интернет"));
    label_5->setText(formText("Версия 1.2 © Zorvik"));
    label_2->setText(formText("Текущий адрес теста:"));
    label_3->setText(formText("Укажите адрес тестирования в сети интернет:"));
    ButtonStartTest->setText(formText("Запустить сервис"));
    ButtonSaveSddress->setText(formText("Сохранить адрес"));
    // The path repeats studentpaths::Setting by hand, so a change there needs one here too.
    label_4->setText(formText("Остановите сервис после завершения тестирования!!!\n"
                              "Файл настроек IP на машине ученика: /opt/zorvik-student/setting"));
}
