#pragma once

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>

// The student launcher's form: one column of widgets, created from top to
// bottom, which is also the keyboard focus order.
class Ui_MainWindow
{
public:
    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout = nullptr;
    QLabel* label = nullptr;
    QFrame* line = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* label_3 = nullptr;
    QFrame* line_2 = nullptr;
    QLineEdit* EditIpAddress = nullptr;
    QPushButton* BtnStartTest = nullptr;
    QFrame* line_3 = nullptr;
    QLabel* label_4 = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};
