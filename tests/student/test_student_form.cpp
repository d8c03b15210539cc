// The launcher's entry window as it is built: its widgets from top to bottom,
// their texts, the looks that are not Qt's defaults, and the focus order.
// Runs in the sandbox: it writes /opt/zorvik-student/setting.
#include "exampleapp.h"
#include "markingtranslator.h"
#include "placement.h"
#include "settingfile.h"
#include "studentpaths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

namespace {

// The launcher does not check its pictures; where the data directory has
// none yet, the test makes them so that loading them can be checked.
void ensurePicture(const QString& name, const QSize& size)
{
    // The name is simply appended, so Pictures has to end in a separator or be joined to one; the
    // other tests build their picture paths in the same way.
    const QString path = studentpaths::Pictures + name;
    // A picture that is already there is kept, whatever its size, so the tests compare with the
    // file and not with the size asked for here.
    if (!QFile::exists(path)) {
        QDir().mkpath(studentpaths::Pictures);
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(path, "PNG"));
    }
}

// What rename() of a directory of files does, by copying and removing: in the
// sandbox's /opt overlay a directory that is also in the lower layer (a kit
// installed on the machine) cannot be renamed (EXDEV, overlayfs without
// redirect_dir).
bool moveDirectory(const QString& from, const QString& to)
{
    // Both directories are wrapped so that filePath can join each name to its old and its new
    // place.
    const QDir source(from);
    const QDir target(to);
    if (!QDir().mkpath(to))
        return false;
    // Hidden and system files are listed too, as the source is deleted afterwards. Subdirectories
    // are not, so the directory has to hold files alone.
    const QStringList names = source.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        // QFile::copy does not overwrite, so a file of that name at the target also ends the move
        // with false. The source is removed after the last copy, so a failure up to here leaves it
        // whole.
        if (!QFile::copy(source.filePath(name), target.filePath(name)))
            return false;
    }
    return QDir(from).removeRecursively();
}

} // namespace

// Each test builds its own ExampleApp and inspects it, mostly without showing it. That depends on
// init: with an address of six or more characters in the setting, the constructor would probe it
// and end the program instead of building a form.
class TestStudentForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only inside the sandbox");
        // Done once before any window is built, because the constructor loads the pictures.
        for (const char* name : {"logo.png", "icon.png", "save.png"}) {
            ensurePicture(QString::fromLatin1(name), QSize(64, 48));
        }
    }

    // An empty setting is what makes the constructor build the entry window.
    void init() { writeSetting(QByteArray()); }

    void windowIsAFixedCentredMainWindowWithoutBars()
    {
        ExampleApp window;
        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window.metaObject()->className(), "ExampleApp");
        QVERIFY(window.inherits("QMainWindow"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Zorvik Ученик"));
        // The position is worked out from the screen size, so the test does not depend on the
        // display it runs on.
        QCOMPARE(window.pos(), zorvik::centredPosition(zorvik::screenSize(), QSize(300, 290)));
        QCOMPARE(window.size(), QSize(300, 290));
        // Minimum and maximum equal the size, which is what keeps the user from resizing the
        // window.
        QCOMPARE(window.minimumSize(), QSize(300, 290));
        QCOMPARE(window.maximumSize(), QSize(300, 290));
        QVERIFY(!window.windowIcon().isNull());
        // menuWidget is asked because QMainWindow::menuBar() creates a bar when there is none;
        // findChildren looks for the bars without creating them either.
        QVERIFY(window.menuWidget() == nullptr);
        QVERIFY(window.findChildren<QMenuBar*>().isEmpty());
        QVERIFY(window.findChildren<QToolBar*>().isEmpty());
        QVERIFY(window.findChildren<QStatusBar*>().isEmpty());
        // Building the window does not show it; that is left to the caller.
        QVERIFY(!window.isVisible());
    }

    void centralWidgetHoldsOneGridWithQtDefaults()
    {
        ExampleApp window;
        QCOMPARE(window.centralWidget(), window.centralwidget);
        QCOMPARE(window.centralwidget->objectName(), QStringLiteral("centralwidget"));
        QCOMPARE(window.centralwidget->layout(), window.gridLayout);
        QCOMPARE(window.gridLayout->objectName(), QStringLiteral("gridLayout"));
        // Nine rows, one column and nine items: together with the widget list in the next test
        // this leaves no row empty or used twice.
        QCOMPARE(window.gridLayout->rowCount(), 9);
        QCOMPARE(window.gridLayout->columnCount(), 1);
        QCOMPARE(window.gridLayout->count(), 9);

        // Qt's defaults for a layout of a child widget, which differ from a
        // window's.
        QWidget referenceWindow;
        // The reference layout sits on a child of a window, as the real one does, so both take
        // their margins from the same style rule. Comparing with it avoids fixed numbers that
        // would change with the style.
        auto* defaults = new QGridLayout(new QWidget(&referenceWindow));
        QCOMPARE(window.gridLayout->contentsMargins(), defaults->contentsMargins());
        QCOMPARE(window.gridLayout->horizontalSpacing(), defaults->horizontalSpacing());
        QCOMPARE(window.gridLayout->verticalSpacing(), defaults->verticalSpacing());
    }

    void widgetsStandInOneColumnFromTopToBottom()
    {
        ExampleApp window;
        QStringList rows;
        for (int row = 0; row < window.gridLayout->rowCount(); ++row) {
            // A row without a widget becomes "(empty)" in the list, so the comparison at the end
            // shows the whole column instead of the test crashing on a null pointer.
            QLayoutItem* item = window.gridLayout->itemAtPosition(row, 0);
            QWidget* widget = item ? item->widget() : nullptr;
            if (!widget) {
                rows << QStringLiteral("(empty)");
                continue;
            }
            int gotRow = -1, column = -1, rowSpan = -1, columnSpan = -1;
            // itemAtPosition does not tell how far an item stretches, so the spans are asked for
            // separately.
            window.gridLayout->getItemPosition(window.gridLayout->indexOf(widget), &gotRow, &column,
                                               &rowSpan, &columnSpan);
            // Name, class and span make one entry, for example "line QFrame 1x1".
            rows << QStringLiteral("%1 %2 %3x%4")
                        .arg(widget->objectName(), QLatin1String(widget->metaObject()->className()))
                        .arg(rowSpan)
                        .arg(columnSpan);
            // Only the two labels of labelsLookAsDesigned differ from Qt's looks.
            if (widget != window.label_3 && widget != window.label_4) {
                QCOMPARE(widget->styleSheet(), QString());
                QCOMPARE(widget->font(), QApplication::font());
            }
            // QLabel is itself a QFrame, so it has to be excluded for the check to reach the
            // separator lines alone.
            if (auto* frame = qobject_cast<QFrame*>(widget);
                frame && !qobject_cast<QLabel*>(widget)) {
                QCOMPARE(frame->frameShape(), QFrame::HLine);
                QCOMPARE(frame->frameShadow(), QFrame::Sunken);
            }
        }
        QCOMPARE(rows, QStringList({"label QLabel 1x1", "line QFrame 1x1", "label_2 QLabel 1x1",
                                    "label_3 QLabel 1x1", "line_2 QFrame 1x1",
                                    "EditIpAddress QLineEdit 1x1", "BtnStartTest QPushButton 1x1",
                                    "line_3 QFrame 1x1", "label_4 QLabel 1x1"}));
        // Of the controls that take the keyboard focus, the field comes first.
        QStringList focusOrder;
        // The focus chain is a ring through the window's widgets. The walk starts at the central
        // widget and ends on coming back to it; the limit of 20 names stops it if the ring does
        // not lead back after that many focusable widgets.
        QWidget* next = window.centralwidget;
        do {
            // Labels and lines are in the chain too, but do not accept the focus, so they are
            // passed over.
            if (next->focusPolicy() != Qt::NoFocus) {
                focusOrder << next->objectName();
            }
            next = next->nextInFocusChain();
        } while (next != window.centralwidget && focusOrder.size() < 20);
        QCOMPARE(focusOrder, QStringList({"EditIpAddress", "BtnStartTest"}));
    }

    // Each text once: as written, and through translation in the context
    // "MainWindow" (the marking translator puts it between < and >).
    void everyTextIsTranslatedInTheMainWindowContext()
    {
        MarkingTranslator translator;
        // Installed just while the window is built. The marks are still there after its removal,
        // so the texts are looked up during construction.
        QCoreApplication::installTranslator(&translator);
        ExampleApp window;
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(window.windowTitle(), QStringLiteral("<Zorvik Ученик>"));
        QCOMPARE(window.label_2->text(), QStringLiteral("<Укажите IP-адрес ПК учителя:>"));
        QCOMPARE(window.label_3->text(),
                 QStringLiteral("<(IP-адрес > /opt/zorvik-student/setting)>"));
        QCOMPARE(window.label_4->text(), QStringLiteral("<Версия 1.2 © Zorvik>"));
        QCOMPARE(window.BtnStartTest->text(), QStringLiteral("<Сохранить настройки>"));
        QCOMPARE(window.EditIpAddress->placeholderText(), QStringLiteral("<Пример: 192.168.0.19>"));
        // The picture label has no text, so nothing is marked there.
        QCOMPARE(window.label->text(), QString());
        QVERIFY(!translator.contexts.isEmpty());
        // A plain tr() in ExampleApp would use the class name as its context, and translations
        // filed under "MainWindow" would not be found. qAsConst keeps the loop from detaching the
        // list.
        for (const QString& context : qAsConst(translator.contexts)) {
            QCOMPARE(context, QStringLiteral("MainWindow"));
        }
    }

    // The labels that do not look as Qt's defaults do.
    void labelsLookAsDesigned_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<int>("pointSize"); // 0: the application's
        QTest::addColumn<QString>("styleSheet");
        QTest::addColumn<int>("alignment");
        // This label differs in its alignment alone; font and style sheet are the defaults.
        QTest::newRow("picture, centred") << "label" << false << 0 << "" << int(Qt::AlignCenter);
        QTest::newRow("orange italic path")
            << "label_3" << true << 0 << "color: rgb(255, 85, 0);"
            << int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        QTest::newRow("small grey version, centred")
            << "label_4" << false << 8 << "color: rgb(169, 169, 169);" << int(Qt::AlignCenter);
    }
    void labelsLookAsDesigned()
    {
        QFETCH(QString, name);
        QFETCH(bool, italic);
        QFETCH(int, pointSize);
        QFETCH(QString, styleSheet);
        QFETCH(int, alignment);
        ExampleApp window;
        auto* label = window.findChild<QLabel*>(name);
        QVERIFY(label);
        // Starts from the application's font and changes just what the row names, so an unexpected
        // family or weight fails as well.
        QFont expected = QApplication::font();
        expected.setItalic(italic);
        if (pointSize > 0) {
            expected.setPointSize(pointSize);
        }
        QCOMPARE(label->font(), expected);
        QCOMPARE(label->styleSheet(), styleSheet);
        QCOMPARE(int(label->alignment()), alignment);
        // With scaled contents the top picture would be stretched to the label and lose its own
        // size.
        QVERIFY(!label->hasScaledContents());
    }

    void fieldTakesAnyTextAndHasTheFocus()
    {
        ExampleApp window;
        QLineEdit* field = window.EditIpAddress;
        QCOMPARE(field->text(), QString());
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        // With no validator, input mask or shorter length limit, the field accepts host names and
        // blanks too; the length bound on the button is the one check on the text.
        QVERIFY(field->validator() == nullptr);
        QCOMPARE(field->inputMask(), QString());
        QCOMPARE(field->maxLength(), QLineEdit().maxLength());
        QVERIFY(field->isEnabled());
        // Before the window is shown it can merely remember which child will get the focus. The
        // application's focus is checked after the window has become active.
        QCOMPARE(window.focusWidget(), field);
        window.show();
        window.activateWindow();
        // Activation is up to the window system and arrives later, so it is waited for.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(QApplication::focusWidget(), field);
    }

    void buttonStartsDisabledWithHandCursorAndIcon()
    {
        ExampleApp window;
        QPushButton* button = window.BtnStartTest;
        QVERIFY(!button->isEnabled());
        // A cursor can be inherited from the parent; this attribute shows that the button has one
        // of its own.
        QVERIFY(button->testAttribute(Qt::WA_SetCursor));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(!button->icon().isNull());
        // An icon made from a missing file need not be null, so the available sizes are what shows
        // that the picture was loaded.
        QVERIFY(!button->icon().availableSizes(QIcon::Normal, QIcon::Off).isEmpty());
        // Neither default nor auto-default: Enter in the field therefore does not press the
        // button.
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }

    void topPictureIsShownAtItsOwnSize()
    {
        ExampleApp window;
        const QPixmap picture = window.label->pixmap(Qt::ReturnByValue);
        QVERIFY(!picture.isNull());
        // Compared with the file as it is on disk, which may be an installed picture or the 64 by
        // 48 one made by ensurePicture.
        QCOMPARE(picture.size(), QImage(studentpaths::Pictures + "icon.png").size());
    }

    void missingPicturesLeaveTheirPlacesEmpty()
    {
        const QString hidden = studentpaths::DataDir + QStringLiteral("/img.hidden");
        // The pictures are moved before the window is built, as they are loaded in its
        // constructor.
        QVERIFY(moveDirectory(studentpaths::Pictures, hidden));
        struct PutBack
        {
            QString from, to;
            // A failed check returns from the test at once, so the way back is in a destructor,
            // which runs then too. Otherwise the later tests would find no pictures.
            ~PutBack() { moveDirectory(from, to); }
        } putBack{hidden, studentpaths::Pictures};
        {
            ExampleApp window;
            // Missing pictures are no reason to refuse the start: the icons have no sizes, the
            // label has no pixmap, and the button keeps its text.
            QVERIFY(window.windowIcon().availableSizes().isEmpty());
            QVERIFY(window.label->pixmap(Qt::ReturnByValue).isNull());
            QVERIFY(window.BtnStartTest->icon().availableSizes().isEmpty());
            QCOMPARE(window.BtnStartTest->text(), QStringLiteral("Сохранить настройки"));
        }
    }
};

// Also starts the QApplication that the fonts, the focus and the translator in these tests rely
// on.
QTEST_MAIN(TestStudentForm)
#include "test_student_form.moc"
