// The window placement, the confirmation prompt and the message-box seam.
#include "confirmation.h"
#include "messagebox.h"
#include "messageboxrecorder.h"
#include "placement.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

// Checks where windows are put on the screen and how a yes/no question is asked. The placement
// tests compare a pure position calculation with a table, then check that placing a real widget
// gives that same position for the one screen size read earlier. The confirmation tests put a
// recorder in place of the message box, so the answer comes from the data row and the state during
// the question can be looked at afterwards. The last test opens the real box and answers it from a
// timer.
class TestDesktop : public QObject
{
    Q_OBJECT

private slots:
    void placesBothWindowsAsTheTableSays_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QPoint>("teacher");
        QTest::addColumn<QPoint>("student");
        // Each position is half the free space, then 48 pixels up: for 1920x1080 and a 500x410
        // window, (1920 - 500) / 2 = 710 and (1080 - 410) / 2 - 48 = 287.
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QPoint(710, 287) << QPoint(810, 347);
        QTest::newRow("1366x768") << QSize(1366, 768) << QPoint(433, 131) << QPoint(533, 191);
        // Odd differences round down: 865 / 2 gives 432, and 357 / 2 - 48 gives 130.
        QTest::newRow("1365x767 odd") << QSize(1365, 767) << QPoint(432, 130) << QPoint(532, 190);
        QTest::newRow("1280x1024") << QSize(1280, 1024) << QPoint(390, 259) << QPoint(490, 319);
        // A window larger than the screen keeps its negative position: (480 - 500) / 2 = -10 and
        // (400 - 410) / 2 - 48 = -53.
        QTest::newRow("1024x768") << QSize(1024, 768) << QPoint(262, 131) << QPoint(362, 191);
        QTest::newRow("480x400 not clamped")
            << QSize(480, 400) << QPoint(-10, -53) << QPoint(90, 7);
    }
    void placesBothWindowsAsTheTableSays()
    {
        QFETCH(QSize, screen);
        QFETCH(QPoint, teacher);
        QFETCH(QPoint, student);
        QCOMPARE(zorvik::centredPosition(screen, QSize(500, 410)), teacher);
        QCOMPARE(zorvik::centredPosition(screen, QSize(300, 290)), student);
    }

    void fixesTheWindowSizeAtItsPlace()
    {
        QWidget window;
        // A start size unlike the wanted one shows that the call itself resizes. Equal minimum and
        // maximum sizes are what stop the user from resizing the window.
        window.resize(10, 10);
        zorvik::placeCentred(&window, QSize(500, 410));
        QCOMPARE(window.pos(), zorvik::centredPosition(zorvik::screenSize(), QSize(500, 410)));
        QCOMPARE(window.size(), QSize(500, 410));
        QCOMPARE(window.minimumSize(), QSize(500, 410));
        QCOMPARE(window.maximumSize(), QSize(500, 410));
    }

    void readsTheScreenSizeOnce()
    {
        // This call makes sure the size has been read before the reader below is swapped in, so a
        // count of 0 means that later calls use the kept value.
        const QSize first = zorvik::screenSize();
        QVERIFY(!first.isEmpty());
        // From now on the screen grows at every look at it.
        int reads = 0;
        zorvik::setScreenSizeReader([&reads, first] {
            ++reads;
            return first + QSize(reads, reads);
        });
        const QSize second = zorvik::screenSize();
        QWidget window;
        zorvik::placeCentred(&window, QSize(300, 290));
        // The lambda refers to the local counter, so it is taken out before the checks: a failing
        // QCOMPARE returns from the function at once.
        zorvik::setScreenSizeReader({});
        QCOMPARE(reads, 0);
        QCOMPARE(second, first);
        QCOMPARE(window.pos(), zorvik::centredPosition(first, QSize(300, 290)));
    }

    void confirmationAsksAndKeepsTheCentralWidgetDisabledOnYes_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
        QTest::newRow("no") << int(QMessageBox::No) << false;
        // Qt answers Escape and closing the box with its escape button, No;
        // anything but Yes must count as No all the same.
        QTest::newRow("no button at all") << int(QMessageBox::NoButton) << false;
    }
    void confirmationAsksAndKeepsTheCentralWidgetDisabledOnYes()
    {
        QFETCH(int, answer);
        QFETCH(bool, confirmed);
        QMainWindow window;
        // Ownership goes through the Qt parents: the window on the stack deletes the central
        // widget and with it the layout and the controls.
        auto* central = new QWidget(&window);
        auto* layout = new QVBoxLayout(central);
        auto* enabledButton = new QPushButton(central);
        auto* disabledButton = new QPushButton(central);
        auto* field = new QLineEdit(QStringLiteral("typed"), central);
        layout->addWidget(enabledButton);
        layout->addWidget(disabledButton);
        layout->addWidget(field);
        disabledButton->setEnabled(false);
        window.setCentralWidget(central);

        bool result = false;
        // The recorded calls are copied out because the recorder ends with the block, before the
        // checks.
        QList<RecordedBox> calls;
        {
            MessageBoxRecorder recorder;
            recorder.answer = QMessageBox::StandardButton(answer);
            result = zorvik::askConfirmation(&window, QStringLiteral("Сохранить адрес?"));
            calls = recorder.boxes;
        }

        QCOMPARE(result, confirmed);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].kind, zorvik::MessageBox::Kind::Question);
        QCOMPARE(calls[0].parent, &window);
        QCOMPARE(calls[0].title, QStringLiteral("Внимание!"));
        QCOMPARE(calls[0].text, QStringLiteral("Сохранить адрес?"));
        QVERIFY(!calls[0].centralEnabledWhileOpen);
        // After Yes the central widget stays disabled; after another answer it is enabled again.
        QCOMPARE(central->isEnabled(), !confirmed);
        // The controls' own settings are never touched.
        QVERIFY(enabledButton->isEnabledTo(central));
        // Plain isEnabled() would be false for both buttons under a disabled parent;
        // isEnabledTo(central) leaves the parent's state out and shows the button's own setting.
        QVERIFY(!disabledButton->isEnabledTo(central));
        QCOMPARE(field->text(), QStringLiteral("typed"));
    }

    void realQuestionBoxHasYesAndNoAndEscapeMeansNo()
    {
        QMainWindow window;
        window.setCentralWidget(new QWidget(&window));
        QMessageBox::StandardButtons buttons;
        QString title;
        // The question blocks in its own event loop, so the timer is set first and fires inside
        // that loop. The box's properties are copied out there, while it is open.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            buttons = box->standardButtons();
            title = box->windowTitle();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        QCOMPARE(zorvik::MessageBox::question(&window, QStringLiteral("?")), QMessageBox::No);
        QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(title, QStringLiteral("Внимание!"));
    }
};

QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
