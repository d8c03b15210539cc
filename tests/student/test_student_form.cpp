// The launcher's entry window as it is built: every widget, its place in the
// grid, its texts and looks, and the order in which the widgets are created.
// Runs in the sandbox: it writes /opt/zorvik-student/setting.
#include "exampleapp.h"
#include "markingtranslator.h"
#include "placement.h"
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

void writeSetting(const QByteArray& content)
{
    QFile file(studentpaths::Setting);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The launcher does not check its pictures; where the data directory has
// none yet, the test makes them so that loading them can be checked.
void ensurePicture(const QString& name, const QSize& size)
{
    const QString path = studentpaths::Pictures + name;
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
    const QDir source(from);
    const QDir target(to);
    if (!QDir().mkpath(to))
        return false;
    const QStringList names = source.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!QFile::copy(source.filePath(name), target.filePath(name)))
            return false;
    }
    return QDir(from).removeRecursively();
}

} // namespace

class TestStudentForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only inside the sandbox");
        for (const char* name : {"logo.png", "icon.png", "save.png"}) {
            ensurePicture(QString::fromLatin1(name), QSize(64, 48));
        }
    }

    void init() { writeSetting(QByteArray()); }

    void windowIsAFixedCentredMainWindowWithoutBars()
    {
        ExampleApp window;
        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window.metaObject()->className(), "ExampleApp");
        QVERIFY(window.inherits("QMainWindow"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Zorvik Ученик"));
        QCOMPARE(window.pos(), zorvik::centredPosition(zorvik::screenSize(), QSize(300, 290)));
        QCOMPARE(window.size(), QSize(300, 290));
        QCOMPARE(window.minimumSize(), QSize(300, 290));
        QCOMPARE(window.maximumSize(), QSize(300, 290));
        QVERIFY(!window.windowIcon().isNull());
        QVERIFY(window.menuWidget() == nullptr);
        QVERIFY(window.findChildren<QMenuBar*>().isEmpty());
        QVERIFY(window.findChildren<QToolBar*>().isEmpty());
        QVERIFY(window.findChildren<QStatusBar*>().isEmpty());
        QVERIFY(!window.isVisible());
    }

    void centralWidgetHoldsOneGridWithQtDefaults()
    {
        ExampleApp window;
        QCOMPARE(window.centralWidget(), window.centralwidget);
        QCOMPARE(window.centralwidget->objectName(), QStringLiteral("centralwidget"));
        QCOMPARE(window.centralwidget->layout(), window.gridLayout);
        QCOMPARE(window.gridLayout->objectName(), QStringLiteral("gridLayout"));
        QCOMPARE(window.gridLayout->rowCount(), 9);
        QCOMPARE(window.gridLayout->columnCount(), 1);
        QCOMPARE(window.gridLayout->count(), 9);

        // Qt's defaults for a layout of a child widget, which differ from a
        // window's.
        QWidget referenceWindow;
        auto* defaults = new QGridLayout(new QWidget(&referenceWindow));
        QCOMPARE(window.gridLayout->contentsMargins(), defaults->contentsMargins());
        QCOMPARE(window.gridLayout->horizontalSpacing(), defaults->horizontalSpacing());
        QCOMPARE(window.gridLayout->verticalSpacing(), defaults->verticalSpacing());
    }

    void widgetsSitInTheirCells_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<int>("row");
        QTest::newRow("label") << "label"
                               << "QLabel" << 0;
        QTest::newRow("line") << "line"
                              << "QFrame" << 1;
        QTest::newRow("label_2") << "label_2"
                                 << "QLabel" << 2;
        QTest::newRow("label_3") << "label_3"
                                 << "QLabel" << 3;
        QTest::newRow("line_2") << "line_2"
                                << "QFrame" << 4;
        QTest::newRow("EditIpAddress") << "EditIpAddress"
                                       << "QLineEdit" << 5;
        QTest::newRow("BtnStartTest") << "BtnStartTest"
                                      << "QPushButton" << 6;
        QTest::newRow("line_3") << "line_3"
                                << "QFrame" << 7;
        QTest::newRow("label_4") << "label_4"
                                 << "QLabel" << 8;
    }
    void widgetsSitInTheirCells()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(int, row);
        ExampleApp window;
        const QList<QWidget*> named = window.findChildren<QWidget*>(name);
        QCOMPARE(named.size(), 1);
        QWidget* widget = named.first();
        QCOMPARE(widget->metaObject()->className(), className.toLatin1().constData());
        QCOMPARE(widget->parentWidget(), window.centralwidget);
        const int index = window.gridLayout->indexOf(widget);
        QVERIFY(index >= 0);
        int gotRow = -1, column = -1, rowSpan = -1, columnSpan = -1;
        window.gridLayout->getItemPosition(index, &gotRow, &column, &rowSpan, &columnSpan);
        QCOMPARE(gotRow, row);
        QCOMPARE(column, 0);
        QCOMPARE(rowSpan, 1);
        QCOMPARE(columnSpan, 1);
    }

    void widgetsAreCreatedFromTopToBottom()
    {
        ExampleApp window;
        QStringList created;
        for (QObject* child : window.centralwidget->children()) {
            created << child->objectName();
        }
        QCOMPARE(created,
                 QStringList({"gridLayout", "label", "line", "label_2", "label_3", "line_2",
                              "EditIpAddress", "BtnStartTest", "line_3", "label_4"}));
        // Of the controls that take the keyboard focus, the field comes first.
        QStringList focusOrder;
        QWidget* next = window.centralwidget;
        do {
            if (next->focusPolicy() != Qt::NoFocus) {
                focusOrder << next->objectName();
            }
            next = next->nextInFocusChain();
        } while (next != window.centralwidget && focusOrder.size() < 20);
        QCOMPARE(focusOrder, QStringList({"EditIpAddress", "BtnStartTest"}));
    }

    void textsAreTheWindowsOwn()
    {
        ExampleApp window;
        QCOMPARE(window.label->text(), QString());
        QCOMPARE(window.label_2->text(), QStringLiteral("Укажите IP-адрес ПК учителя:"));
        QCOMPARE(window.label_3->text(),
                 QStringLiteral("(IP-адрес > /opt/zorvik-student/setting)"));
        QCOMPARE(window.label_4->text(), QStringLiteral("Версия 1.2 © Zorvik"));
        QCOMPARE(window.BtnStartTest->text(), QStringLiteral("Сохранить настройки"));
        QCOMPARE(window.EditIpAddress->text(), QString());
        QCOMPARE(window.EditIpAddress->placeholderText(), QStringLiteral("Пример: 192.168.0.19"));
    }

    void everyTextGoesThroughTranslationInTheMainWindowContext()
    {
        MarkingTranslator translator;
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
        QCOMPARE(window.label->text(), QString());
        QVERIFY(!translator.contexts.isEmpty());
        for (const QString& context : qAsConst(translator.contexts)) {
            QCOMPARE(context, QStringLiteral("MainWindow"));
        }
    }

    void looksAreAsDesigned_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<int>("pointSize"); // 0: the application's
        QTest::addColumn<QString>("styleSheet");
        QTest::addColumn<int>("alignment"); // 0: not a label
        const int defaultLabelAlignment = int(QLabel().alignment());
        QTest::newRow("label") << "label" << false << 0 << "" << int(Qt::AlignCenter);
        QTest::newRow("label_2") << "label_2" << false << 0 << "" << defaultLabelAlignment;
        QTest::newRow("label_3") << "label_3" << true << 0 << "color: rgb(255, 85, 0);"
                                 << int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        QTest::newRow("label_4") << "label_4" << false << 8 << "color: rgb(169, 169, 169);"
                                 << int(Qt::AlignCenter);
        QTest::newRow("EditIpAddress") << "EditIpAddress" << false << 0 << "" << 0;
        QTest::newRow("BtnStartTest") << "BtnStartTest" << false << 0 << "" << 0;
    }
    void looksAreAsDesigned()
    {
        QFETCH(QString, name);
        QFETCH(bool, italic);
        QFETCH(int, pointSize);
        QFETCH(QString, styleSheet);
        QFETCH(int, alignment);
        ExampleApp window;
        auto* widget = window.findChild<QWidget*>(name);
        QVERIFY(widget);
        QFont expected = QApplication::font();
        expected.setItalic(italic);
        if (pointSize > 0) {
            expected.setPointSize(pointSize);
        }
        QCOMPARE(widget->font(), expected);
        QCOMPARE(widget->styleSheet(), styleSheet);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            QCOMPARE(int(label->alignment()), alignment);
            QVERIFY(!label->hasScaledContents());
        }
    }

    void linesAreSunkenHorizontalSeparators_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("line") << "line";
        QTest::newRow("line_2") << "line_2";
        QTest::newRow("line_3") << "line_3";
    }
    void linesAreSunkenHorizontalSeparators()
    {
        QFETCH(QString, name);
        ExampleApp window;
        auto* frame = window.findChild<QFrame*>(name);
        QVERIFY(frame);
        QCOMPARE(frame->frameShape(), QFrame::HLine);
        QCOMPARE(frame->frameShadow(), QFrame::Sunken);
    }

    void fieldTakesAnyTextAndHasTheFocus()
    {
        ExampleApp window;
        QLineEdit* field = window.EditIpAddress;
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        QVERIFY(field->validator() == nullptr);
        QCOMPARE(field->inputMask(), QString());
        QCOMPARE(field->maxLength(), QLineEdit().maxLength());
        QVERIFY(field->isEnabled());
        QCOMPARE(window.focusWidget(), field);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(QApplication::focusWidget(), field);
    }

    void buttonStartsDisabledWithHandCursorAndIcon()
    {
        ExampleApp window;
        QPushButton* button = window.BtnStartTest;
        QVERIFY(!button->isEnabled());
        QVERIFY(button->testAttribute(Qt::WA_SetCursor));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(!button->icon().isNull());
        QVERIFY(!button->icon().availableSizes(QIcon::Normal, QIcon::Off).isEmpty());
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }

    void topPictureIsShownAtItsOwnSize()
    {
        ExampleApp window;
        const QPixmap picture = window.label->pixmap(Qt::ReturnByValue);
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.size(), QImage(studentpaths::Pictures + "icon.png").size());
    }

    void missingPicturesLeaveTheirPlacesEmpty()
    {
        const QString hidden = studentpaths::DataDir + QStringLiteral("/img.hidden");
        QVERIFY(moveDirectory(studentpaths::Pictures, hidden));
        struct PutBack
        {
            QString from, to;
            ~PutBack() { moveDirectory(from, to); }
        } putBack{hidden, studentpaths::Pictures};
        {
            ExampleApp window;
            QVERIFY(window.windowIcon().availableSizes().isEmpty());
            QVERIFY(window.label->pixmap(Qt::ReturnByValue).isNull());
            QVERIFY(window.BtnStartTest->icon().availableSizes().isEmpty());
            QCOMPARE(window.BtnStartTest->text(), QStringLiteral("Сохранить настройки"));
        }
    }
};

QTEST_MAIN(TestStudentForm)
#include "test_student_form.moc"
