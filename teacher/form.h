#pragma once

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>

// The teacher console's form: every widget of the window, created in the
// order that is also the keyboard focus order.
class Ui_MainWindow
{
public:
    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout = nullptr;
    QPushButton* ButtonStopTest = nullptr;
    QLineEdit* EditAssress = nullptr;
    QFrame* line_3 = nullptr;
    QFrame* line_4 = nullptr;
    QFrame* line_2 = nullptr;
    QLabel* LabelNowAddress = nullptr;
    QLabel* label_5 = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* label_3 = nullptr;
    QLabel* label = nullptr;
    QPushButton* ButtonStartTest = nullptr;
    QFrame* line = nullptr;
    QPushButton* ButtonSaveSddress = nullptr;
    QLabel* label_4 = nullptr;
    QFrame* line_5 = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};
