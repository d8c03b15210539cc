// The teacher console's window, in process: its form, its start-up from the
// data files and its four handlers, with every box answered through the
// message-box seam. Runs in the sandbox (it writes /opt/zorvik-teacher).
#include "exampleapp.h"
#include "expectedredirectpage.h"
#include "faultyfilecalls.h"
#include "markingtranslator.h"
#include "messageboxrecorder.h"
#include "stderrcapture.h"
#include "teacherfixture.h"
#include "withoutpermissionoverride.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The redirect page with the address in its refresh line, as the tests
// expect it (tests/lib/redirectpage.py).
QByteArray expectedPage(const QByteArray& address)
{
    // Joined without any escaping: quotes and query signs of the address are expected in the page
    // byte for byte.
    return RedirectPageBeforeAddress + address + RedirectPageAfterAddress;
}

// The kernel's name of this test program and its account, as the console
// names a program that holds port 8000.
QString thisProgram()
{
    // The kernel keeps at most 15 characters of a name and ends the line with a line feed, which
    // trimmed() removes. So test_teacher_window, with 19 characters, is read as test_teacher_wi.
    // Reading the expected name from the kernel too gives it the same cut.
    QFile comm(QStringLiteral("/proc/self/comm"));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                          : QString();
}

QString thisAccount()
{
    // The entry lies in storage that a later lookup may overwrite, so the name is copied out at
    // once. An account without an entry gives null, and its number stands in for the name.
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::getuid());
}

// A data file made unwritable after the window has read it, mended when
// it goes: read-only (for any account, with WithoutPermissionOverride), a
// directory in its place, or a disk that is full at the nth write in place
// of any file (its old content put back).
class FileDamage
{
public:
    // Any text other than the two named below means a full disk, and that case alone uses
    // nthWrite. The path has to exist already, as the directory case moves the file aside.
    FileDamage(const QString& path, const QString& damage, int nthWrite = 1) : path_(path)
    {
        if (damage == QLatin1String("read-only")) {
            QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        } else if (damage == QLatin1String("directory")) {
            // The real file waits beside its place, so that the destructor can put it back
            // unchanged.
            QFile::rename(path, path + QStringLiteral(".kept"));
            QDir().mkdir(path);
            moved_ = true;
        } else {
            // The count of calls starts afresh here, so writes made before do not matter. With
            // nthWrite 2 the first pwrite goes through, the second leaves half of its bytes and
            // fails with ENOSPC, and a third succeeds again.
            full_ = std::make_unique<FaultyFileCalls>(
                QVector<FileCallFault>{{QStringLiteral("pwrite"), nthWrite, ENOSPC}});
        }
    }
    ~FileDamage()
    {
        // The real file calls come back before the path is mended.
        full_.reset();
        if (moved_) {
            // QFile::rename does not replace what is already there, so the directory has to go
            // first.
            QDir().rmdir(path_);
            QFile::rename(path_ + QStringLiteral(".kept"), path_);
        }
        // Run after each kind of damage. Where the permissions were not touched, it merely sets
        // the ordinary ones: the owner reads and writes, the others read.
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                         QFile::ReadOther);
    }
    FileDamage(const FileDamage&) = delete;
    FileDamage& operator=(const FileDamage&) = delete;

private:
    QString path_;
    bool moved_ = false;
    std::unique_ptr<FaultyFileCalls> full_;
};

// A stand-in server, first on PATH until PATH is set back.
void putServerOnPath(const QTemporaryDir& bin, const QByteArray& body)
{
    // The caller has to save PATH before this call and set it back itself. The QVERIFYs here
    // return from this helper alone, though they mark the running test as failed.
    const QString program = bin.filePath(QStringLiteral("zorvik-httpd"));
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n" + body);
    // Closing writes out what is still buffered, and Linux does not run a program file that is
    // open for writing.
    script.close();
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    // Put in front of the old PATH and not in its place, so that the shell still finds sleep and
    // the like.
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + qgetenv("PATH"));
}

// A server of ours as the kernel names it: Debian's python3 (the
// interpreter itself, not a wrapper on PATH that would go by the link's
// name) through a link named zorvik-httpd, listening on port 8000 and
// running `onTerm` (Python, one line) on SIGTERM; started detached, until
// killServers() ends it.
void startNamedListener(const QTemporaryDir& bin, const QByteArray& onTerm)
{
    const QString program = bin.filePath(QStringLiteral("zorvik-httpd"));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/python3"), program));
    const QByteArray code = "import os, signal, socket\n"
                            "def ended(*_):\n"
                            "    " +
                            onTerm +
                            "\n"
                            "signal.signal(signal.SIGTERM, ended)\n"
                            "s = socket.socket()\n"
                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('0.0.0.0', 8000))\n"
                            "s.listen(5)\n"
                            "while True:\n"
                            "    s.accept()[0].close()\n";
    QVERIFY(QProcess::startDetached(program, {QStringLiteral("-c"), QString::fromUtf8(code)}));
    QVERIFY(waitForPort(true));
}

} // namespace

class TestTeacherWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { prepareTeacherTest(); }

    // Stopped, as after an installation: no page yet.
    void init() { layOutDataFiles("0\n", std::nullopt); }

    // Servers started detached or by the console outlive the window, and one left over would hold
    // port 8000 against the next test.
    void cleanup() { QVERIFY(killServers()); }

    void formNamesEveryWidgetAsTheActionsReachIt()
    {
        // The names are the ones the actions and the tests reach the
        // widgets by, the two misspelt ones included.
        ExampleApp app;
        QCOMPARE(app.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(app.centralWidget()->objectName(), QStringLiteral("centralwidget"));
        QCOMPARE(app.gridLayout->objectName(), QStringLiteral("gridLayout"));
        const QList<std::pair<const char*, const char*>> widgets = {
            {"label", "QLabel"},
            {"line", "QFrame"},
            {"label_2", "QLabel"},
            {"LabelNowAddress", "QLabel"},
            {"line_2", "QFrame"},
            {"label_3", "QLabel"},
            {"EditAssress", "QLineEdit"},
            {"ButtonSaveSddress", "QPushButton"},
            {"line_3", "QFrame"},
            {"ButtonStartTest", "QPushButton"},
            {"ButtonStopTest", "QPushButton"},
            {"line_5", "QFrame"},
            {"label_4", "QLabel"},
            {"line_4", "QFrame"},
            {"label_5", "QLabel"}};
        // The search covers the descendants of the central widget at any depth. className() gives
        // the exact class, so a subclass with its own meta-object would fail, and QCOMPARE on two
        // C strings compares their text, not the pointers.
        for (const auto& [name, className] : widgets) {
            const QWidget* widget = app.centralwidget->findChild<QWidget*>(QLatin1String(name));
            // Checked with the name as its message, since the next line dereferences the pointer.
            QVERIFY2(widget, name);
            QCOMPARE(widget->metaObject()->className(), className);
        }
    }

    // The style sheets are compared as text, so a change of spacing alone fails as well. Slant and
    // size are kept in the font and are looked up there.
    void formHasTheLookOfItsTexts()
    {
        ExampleApp app;
        QCOMPARE(app.LabelNowAddress->styleSheet(), QStringLiteral("color: rgb(85, 85, 255);"));
        QVERIFY(app.LabelNowAddress->font().italic());
        QCOMPARE(app.label_5->styleSheet(), QStringLiteral("color: rgb(169, 169, 169);"));
        QCOMPARE(app.label_5->font().pointSize(), 8);
        QCOMPARE(app.label_4->styleSheet(),
                 QStringLiteral("background-color: rgb(255, 255, 255);\ncolor: rgb(255, 85, 0);"));
    }

    void formSetsEveryTextThroughTranslationInTheMainWindowContext_data()
    {
        QTest::addColumn<QString>("name"); // empty: the window itself
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("address");
        // Long enough to be shown as an address. It is used in the rows that do not need the text
        // for a missing one.
        const QByteArray saved("https://example.org/test\n");
        QTest::newRow("window title") << ""
                                      << "Zorvik Учитель" << saved;
        QTest::newRow("ButtonStopTest") << "ButtonStopTest"
                                        << "Остановить сервис" << saved;
        QTest::newRow("label_5") << "label_5"
                                 << "Версия 1.2 © Zorvik" << saved;
        QTest::newRow("label_2") << "label_2"
                                 << "Текущий адрес теста:" << saved;
        QTest::newRow("label_3") << "label_3"
                                 << "Укажите адрес тестирования в сети интернет:" << saved;
        QTest::newRow("ButtonStartTest") << "ButtonStartTest"
                                         << "Запустить сервис" << saved;
        QTest::newRow("ButtonSaveSddress") << "ButtonSaveSddress"
                                           << "Сохранить адрес" << saved;
        QTest::newRow("label_4")
            << "label_4"
            << "Остановите сервис после завершения тестирования!!!\n"
               "Файл настроек IP на машине ученика: /opt/zorvik-student/setting"
            << saved;
        // An empty line is no address, so the label falls back to its own text, the one case in
        // which it holds something to translate.
        QTest::newRow("LabelNowAddress without an address")
            << "LabelNowAddress"
            << "Адрес не задан..." << QByteArray("\n");
    }
    // The window is built under a translator that puts every text in angle brackets. A text set
    // without translation would show without them, and the context of each lookup is checked as
    // well.
    void formSetsEveryTextThroughTranslationInTheMainWindowContext()
    {
        QFETCH(QString, name);
        QFETCH(QString, source);
        QFETCH(QByteArray, address);
        writeFile(QStringLiteral("address"), address);
        MarkingTranslator translator;
        // Texts are looked up while the window is built, so the translator has to be in place
        // before it. It may go right after, because the widgets are expected to keep the marked
        // texts.
        QCoreApplication::installTranslator(&translator);
        ExampleApp app;
        QCoreApplication::removeTranslator(&translator);
        // The window is no child of its own central widget, so the empty name picks it directly,
        // with windowTitle as the property in place of text.
        QObject* holder = name.isEmpty() ? static_cast<QObject*>(&app)
                                         : app.centralwidget->findChild<QObject*>(name);
        QVERIFY(holder);
        const char* property = name.isEmpty() ? "windowTitle" : "text";
        QCOMPARE(holder->property(property).toString(), QStringLiteral("<%1>").arg(source));
        // With an empty list the loop below would pass without checking anything.
        QVERIFY(!translator.contexts.isEmpty());
        for (const QString& context : qAsConst(translator.contexts)) {
            // The list holds the lookups of the whole window, so one from a wrong context fails
            // the row whichever widget the row is about.
            QCOMPARE(context, QStringLiteral("MainWindow"));
        }
    }

    void formShowsItsPicturesOrLeavesTheirPlacesEmpty_data()
    {
        QTest::addColumn<QString>("name"); // empty: the window itself
        QTest::addColumn<QString>("picture");
        QTest::newRow("window icon") << ""
                                     << "logo.png";
        QTest::newRow("label") << "label"
                               << "icon.png";
        QTest::newRow("ButtonSaveSddress") << "ButtonSaveSddress"
                                           << "save.png";
        QTest::newRow("ButtonStartTest") << "ButtonStartTest"
                                         << "start.png";
        QTest::newRow("ButtonStopTest") << "ButtonStopTest"
                                        << "stop.png";
    }
    // Two windows are built, one with the picture in place and one with it renamed away. The
    // second has to come up with an empty place, its texts intact and nothing reported.
    void formShowsItsPicturesOrLeavesTheirPlacesEmpty()
    {
        QFETCH(QString, name);
        QFETCH(QString, picture);
        const QString path = Dir + QStringLiteral("img/") + picture;
        // A picture that is not installed would look just like one the window does not load, so it
        // is reported first, with its path.
        QVERIFY2(QFile::exists(path), qPrintable(path));
        // Whether the place shows a picture, and whether the widget still
        // carries its text.
        const auto shown = [&](ExampleApp& app) -> std::pair<bool, bool> {
            // A picture may be held in three ways: as the window's icon, a button's icon or a
            // label's pixmap. The second value matters for buttons alone, which carry a text
            // beside the picture; elsewhere it is simply true.
            if (name.isEmpty()) {
                return {!app.windowIcon().availableSizes().isEmpty(), true};
            }
            if (auto* button = app.centralwidget->findChild<QPushButton*>(name)) {
                // isNull() would not do, since an icon given the name of an absent file is not
                // null. It has no sizes to offer, though.
                return {!button->icon().availableSizes(QIcon::Normal, QIcon::Off).isEmpty(),
                        !button->text().isEmpty()};
            }
            return {!app.label->pixmap(Qt::ReturnByValue).isNull(), true};
        };
        {
            // This window is gone before the picture is hidden, so the one below starts without
            // it.
            ExampleApp app;
            QCOMPARE(shown(app), std::make_pair(true, true));
        }
        const QString hidden = path + QStringLiteral(".hidden");
        QVERIFY(QFile::rename(path, hidden));
        struct PutBack
        {
            QString from, to;
            // Runs at any return, a failed check included. Otherwise the picture would stay hidden
            // from the tests that follow.
            ~PutBack() { QFile::rename(from, to); }
        } putBack{hidden, path};
        StderrCapture capture;
        ExampleApp app;
        QCOMPARE(shown(app), std::make_pair(false, true));
        // A missing picture is no fault worth a line on standard error.
        QCOMPARE(capture.text(), QByteArray());
    }

    void tabGoesThroughTheControlsInTheirOrder()
    {
        ExampleApp app;
        QStringList tabOrder;
        // The focus chain is a ring that also holds labels, frames and the window, so it is walked
        // once around and filtered by TabFocus. The condition comes after the step because the
        // walk starts at its own end mark. The focus policy does not depend on the enabled state,
        // so the disabled Stop and Save buttons are listed too.
        QWidget* widget = app.ButtonStopTest;
        do {
            if (widget->focusPolicy() & Qt::TabFocus) {
                tabOrder << widget->objectName();
            }
            widget = widget->nextInFocusChain();
        } while (widget != app.ButtonStopTest);
        QCOMPARE(tabOrder, QStringList({"ButtonStopTest", "EditAssress", "ButtonStartTest",
                                        "ButtonSaveSddress"}));
    }

    void startUpShowsTheSavedAddress_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("shown");
        const QString notSet = QStringLiteral("Адрес не задан...");
        QTest::newRow("empty") << QByteArray() << notSet;
        // An address needs 8 characters, counted after trimming: abcdefg has 7 and is not shown,
        // abcdefgh has 8 and is, and blanks around 7 do not help.
        QTest::newRow("7 characters") << QByteArray("abcdefg\n") << notSet;
        QTest::newRow("8 characters") << QByteArray("abcdefgh\n") << "abcdefgh";
        QTest::newRow("7 between blanks") << QByteArray("   abcdefg   \n") << notSet;
        QTest::newRow("8 trimmed, crlf, more lines")
            << QByteArray("  http://x \r\nmore\n") << "http://x";
        // Characters are counted and not bytes: the 14 bytes would pass a limit of 8, the 7
        // letters do not.
        QTest::newRow("7 cyrillic letters, 14 bytes") << QByteArray("тесттес\n") << notSet;
        // Four characters outside the BMP are eight UTF-16 units but four code points.
        QTest::newRow("4 emoji")
            << QByteArray("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\n")
            << notSet;
        QTest::newRow("shell signs")
            << QByteArray("https://t.ru/?a=1&b=$c;'\"\n") << "https://t.ru/?a=1&b=$c;'\"";
    }
    void startUpShowsTheSavedAddress()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, shown);
        writeFile(QStringLiteral("address"), content);
        ExampleApp app;
        QCOMPARE(app.LabelNowAddress->text(), shown);
        // Start-up only reads. Where the label shows a trimmed first line, the file still keeps
        // its blanks and further lines.
        QCOMPARE(readFile(QStringLiteral("address")), content);
    }

    void startUpRestoresTheServiceState_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("running");
        // The controls of each state; which values mean stopped is the
        // restore's table (test_service_restore.cpp), how a file reads the
        // one-line table's (tests/data/one-line-reads.tsv).
        QTest::newRow("0") << QByteArray("0\n") << false;
        QTest::newRow("1") << QByteArray("1\n") << true;
    }
    void startUpRestoresTheServiceState()
    {
        QFETCH(QByteArray, status);
        QFETCH(bool, running);
        writeFile(QStringLiteral("status"), status);
        ExampleApp app;
        QCOMPARE(app.ButtonStartTest->isEnabled(), !running);
        QCOMPARE(app.ButtonStopTest->isEnabled(), running);
        QCOMPARE(app.EditAssress->isEnabled(), !running);
        QVERIFY(!app.ButtonSaveSddress->isEnabled());
        QVERIFY(app.EditAssress->text().isEmpty());
        QVERIFY(app.centralwidget->isEnabled());
    }

    void anAddressThatLooksLikeMarkupIsShownAsItsText()
    {
        const QString saved = QStringLiteral("<b>BOLD</b>");
        writeFile(QStringLiteral("address"), saved.toUtf8() + "<i>x</i>\n");
        ExampleApp app;
        app.show();
        // The label gives back the same string in either format, so this does not yet tell how it
        // is drawn; the format and the width below do.
        QCOMPARE(app.LabelNowAddress->text(), saved + QStringLiteral("<i>x</i>"));
        QCOMPARE(app.LabelNowAddress->textFormat(), Qt::PlainText);
        // As rich text the label would be as wide as "BOLDx" only.
        const QFontMetrics metrics(app.LabelNowAddress->font());
        QVERIFY(app.LabelNowAddress->sizeHint().width() >=
                metrics.horizontalAdvance(saved + QStringLiteral("<i>x</i>")));

        // An address saved in this run as well.
        app.EditAssress->insert(saved);
        // One answer is enough: a save that succeeds shows no box after its question.
        MessageBoxRecorder answers({QMessageBox::Yes});
        QTest::mouseClick(app.ButtonSaveSddress, Qt::LeftButton);
        QCOMPARE(app.LabelNowAddress->text(), saved);
        QVERIFY(app.LabelNowAddress->sizeHint().width() >= metrics.horizontalAdvance(saved));
    }

    void typingEnablesSavingFromTheEighthCharacter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("7") << "http://" << false;
        QTest::newRow("8") << "http://x" << true;
        // Blanks count here. The typed text is not trimmed before it is measured, unlike an
        // address read at start-up.
        QTest::newRow("8 blanks") << "        " << true;
        // Each emoji takes two UTF-16 units, so QString::size() gives 8 for these four. The limit
        // is on characters, and 4 are too few.
        QTest::newRow("4 emoji, 8 UTF-16 units") << QString::fromUtf8("😀😀😀😀") << false;
        QTest::newRow("8 emoji") << QString::fromUtf8("😀😀😀😀😀😀😀😀") << true;
    }
    void typingEnablesSavingFromTheEighthCharacter()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        ExampleApp app;
        app.show();
        // Saving is enabled first, so that a row expecting false shows the button being turned off
        // again and not one that was never on.
        QTest::keyClicks(app.EditAssress, QStringLiteral("https://long.example/"));
        QVERIFY(app.ButtonSaveSddress->isEnabled());
        // With the whole text selected, whatever comes next replaces it: Backspace empties the
        // field, insert() puts the row's text in.
        app.EditAssress->selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(app.EditAssress, Qt::Key_Backspace);
        } else {
            // Paste-like replacement of the whole text, as an edit by the user.
            app.EditAssress->insert(text);
        }
        QCOMPARE(app.EditAssress->text(), text);
        QCOMPARE(app.ButtonSaveSddress->isEnabled(), enabled);
    }

    void savingWritesTheAddressAsTyped()
    {
        ExampleApp app;
        app.show();
        // Blanks at both ends and inside, quotes, a dollar sign and a backslash: each would change
        // if the text were trimmed, quoted or passed through a shell on its way to the file.
        const QString typed = QStringLiteral("  https://t.ru/a b?x=1&y=$z;'\"\\ ");
        app.EditAssress->insert(typed);
        MessageBoxRecorder answers({QMessageBox::Yes});
        QTest::mouseClick(app.ButtonSaveSddress, Qt::LeftButton);
        QCOMPARE(answers.boxes.size(), 1);
        QCOMPARE(answers.boxes[0].kind, zorvik::MessageBox::Kind::Question);
        QCOMPARE(answers.boxes[0].title, QStringLiteral("Внимание!"));
        QCOMPARE(answers.boxes[0].text, QStringLiteral("Сохранить адрес?"));
        // The file gets the typed text with its outer blanks and one line feed. Trimming belongs
        // to reading, so after a restart the label would show this address without them.
        QCOMPARE(readFile(QStringLiteral("address")), typed.toUtf8() + '\n');
        QCOMPARE(app.LabelNowAddress->text(), typed);
        QVERIFY(app.EditAssress->text().isEmpty());
        // Saving empties the field, and with nothing typed there is nothing to save.
        QVERIFY(!app.ButtonSaveSddress->isEnabled());
        QVERIFY(app.ButtonStartTest->isEnabled());
        QVERIFY(!app.ButtonStopTest->isEnabled());
        QVERIFY(app.centralwidget->isEnabled());

        // A second save in the same run replaces the first.
        app.EditAssress->insert(QStringLiteral("https://second.example/"));
        // The new recorder's handler takes the place of the old one, so the box of the second save
        // goes to it and the list in answers stays at one.
        MessageBoxRecorder again({QMessageBox::Yes});
        QTest::mouseClick(app.ButtonSaveSddress, Qt::LeftButton);
        QCOMPARE(readFile(QStringLiteral("address")), QByteArray("https://second.example/\n"));
        QCOMPARE(app.LabelNowAddress->text(), QStringLiteral("https://second.example/"));
    }

    void savingAnsweredNoChangesNothing()
    {
        ExampleApp app;
        app.show();
        app.EditAssress->insert(QStringLiteral("https://other.example/"));
        // One No for each of the two clicks. Once the list is used up, the recorder would answer
        // Ok instead.
        MessageBoxRecorder answers({QMessageBox::No, QMessageBox::No});
        QTest::mouseClick(app.ButtonSaveSddress, Qt::LeftButton);
        QCOMPARE(readFile(QStringLiteral("address")), QByteArray("https://example.org/test\n"));
        QCOMPARE(app.LabelNowAddress->text(), QStringLiteral("https://example.org/test"));
        QCOMPARE(app.EditAssress->text(), QStringLiteral("https://other.example/"));
        // The typed address and the enabled button remain, so that the user may change his mind
        // and click again.
        QVERIFY(app.ButtonSaveSddress->isEnabled());
        QVERIFY(app.centralwidget->isEnabled());
        QTest::mouseClick(app.ButtonSaveSddress, Qt::LeftButton);
        QCOMPARE(answers.boxes.size(), 2); // a second click asks again
    }

    // Each kind of damage comes with two wordings: the reason told in the box, in Russian, and the
    // system's own error text for the line on standard error.
    void saveThatCannotWriteTheAddressWarnsAndKeepsTheSavedOne_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("logged");
        QTest::newRow("read-only file") << "read-only"
                                        << "нет прав на запись в файл"
                                        << "Permission denied";
        QTest::newRow("full disk") << "full disk"
                                   << "на диске нет свободного места"
                                   << "No space left on device";
        QTest::newRow("a directory in its place") << "directory"
                                                  << "на месте файла находится папка"
                                                  << "Is a directory";
    }
    void saveThatCannotWriteTheAddressWarnsAndKeepsTheSavedOne()
    {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        QFETCH(QString, logged);
        const QString path = Dir + QStringLiteral("address");
        ExampleApp app;
        app.show();
        // Done after the window has read the address. As a local it is undone at the end of the
        // test, even when a check returns early.
        const FileDamage broken(path, damage);
        const QByteArray before = readFile(QStringLiteral("address"));
        app.EditAssress->insert(QStringLiteral("https://new.example/test"));
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        {
            // Only the click runs without the capabilities. The block gives them back before the
            // test looks at its files.
            const WithoutPermissionOverride asAnyUser;
            QTest::mouseClick(app.ButtonSaveSddress, Qt::LeftButton);
        }
        const QString text = QString::fromUtf8(capture.text());
        // The question and the warning. Only the question uses up a queued answer; the warning
        // gets the recorder's default.
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(answers.boxes[1].title, QStringLiteral("Внимание!"));
        QCOMPARE(answers.boxes[1].text,
                 QStringLiteral("Адрес не сохранён!\nНе удалось записать файл %1: %2.\n"
                                "Сообщите администратору.")
                     .arg(path, reason));
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(path) && text.contains(logged), qPrintable(text));
        // The label shows what the next Start reads; the typed text stays to
        // be saved again.
        QCOMPARE(app.LabelNowAddress->text(), QStringLiteral("https://example.org/test"));
        QCOMPARE(app.EditAssress->text(), QStringLiteral("https://new.example/test"));
        QVERIFY(app.ButtonSaveSddress->isEnabled());
        QVERIFY(app.centralwidget->isEnabled());
        // With a directory in its place there is no file to read back. In the other cases the old
        // bytes must be there, on the full disk even though half of a write had already gone
        // through.
        if (damage != QLatin1String("directory")) {
            QCOMPARE(readFile(QStringLiteral("address")), before);
        }
    }

    // Start writes the page first and then stores "1". Where that second step fails, the start has
    // to be undone: the page is blanked, "0" is stored if that is possible, and no server remains.
    void startThatCannotStoreRunningIsAFailedStart_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("stoppedStored"); // whether the "0" after it is written
        // The page is the first write in place, "1" the second.
        QTest::newRow("full disk at the write of 1") << "full disk"
                                                     << "на диске нет свободного места" << true;
        QTest::newRow("read-only file") << "read-only"
                                        << "нет прав на запись в файл" << false;
        QTest::newRow("a directory in its place") << "directory"
                                                  << "на месте файла находится папка" << false;
    }
    void startThatCannotStoreRunningIsAFailedStart()
    {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        QFETCH(bool, stoppedStored);
        const QString path = Dir + QStringLiteral("status");
        ExampleApp app;
        app.show();
        // Writes are counted from here, so the 2 picks the write of "1" after that of the page.
        // For a read-only file or a directory the number has no effect.
        const FileDamage broken(path, damage, 2);
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        {
            const WithoutPermissionOverride asAnyUser;
            QTest::mouseClick(app.ButtonStartTest, Qt::LeftButton);
        }
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        const QString notWritten =
            QStringLiteral("Не удалось записать файл %1: %2.").arg(path, reason);
        QString told =
            QStringLiteral("Сервис не запущен!\n%1\nСообщите администратору.").arg(notWritten);
        // Where "0" cannot be stored either, the sentence about the file comes a second time, now
        // with its consequence: the file may still say that the service runs.
        if (!stoppedStored) {
            told += QStringLiteral("\n%1\nСледующий запуск консоли может показать сервис "
                                   "запущенным.\nСообщите администратору.")
                        .arg(notWritten);
        }
        QCOMPARE(answers.boxes[1].text, told);
        // One line for each write that failed, each with the path: one on the full disk, two where
        // the "0" failed too.
        QCOMPARE(text.count(QLatin1Char('\n')), stoppedStored ? 1 : 2);
        QCOMPARE(text.count(path), stoppedStored ? 1 : 2);
        if (stoppedStored) {
            QCOMPARE(readFile(QStringLiteral("status")), QByteArray("0\n"));
        }
        // The page had been written before the status failed, so a bare line feed shows that it
        // was blanked again.
        QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("\n"));
        QVERIFY(!serverRuns());
        QVERIFY(!port8000Answers());
        QVERIFY(app.ButtonStartTest->isEnabled());
        QVERIFY(!app.ButtonStopTest->isEnabled());
        QVERIFY(app.EditAssress->isEnabled());
        QVERIFY(app.centralwidget->isEnabled());
    }

    void stopThatCannotStoreStoppedSaysWhichFileAndEnds_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("told"); // after the file's line
        const QString running =
            QStringLiteral("Следующий запуск консоли может показать сервис запущенным.");
        QTest::newRow("status read-only") << "status"
                                          << "read-only"
                                          << "нет прав на запись в файл.\n" + running;
        QTest::newRow("status on a full disk") << "status"
                                               << "full disk"
                                               << "на диске нет свободного места.\n" + running;
        QTest::newRow("status: a directory in its place")
            << "status"
            << "directory"
            << "на месте файла находится папка.\n" + running;
        QTest::newRow("page read-only") << "index.html"
                                        << "read-only"
                                        << "нет прав на запись в файл.\n"
                                           "Страница перенаправления не очищена.";
    }
    void stopThatCannotStoreStoppedSaysWhichFileAndEnds()
    {
        QFETCH(QString, file);
        QFETCH(QString, damage);
        QFETCH(QString, told);
        layOutDataFiles("1\n", expectedPage(TestAddress.toUtf8()));
        QVERIFY(
            QProcess::startDetached(QStringLiteral("zorvik-httpd"), {Dir, QStringLiteral("8000")}));
        QVERIFY(waitForPort(true));
        const QString path = Dir + file;
        ExampleApp app;
        app.show();
        const FileDamage broken(path, damage);
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        int status = -1;
        {
            const WithoutPermissionOverride asAnyUser;
            status = exitStatusOf([&] { app.stop_server(); });
        }
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(status, 0);
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(answers.boxes[1].text,
                 QStringLiteral("Сервис остановлен, но не всё удалось записать.\n"
                                "Не удалось записать файл %1: %2\nСообщите администратору.")
                     .arg(path, told));
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(path), qPrintable(text));
        // Stop's job is done all the same; a full disk took nothing away.
        QVERIFY(!port8000Answers());
        if (damage == QLatin1String("full disk")) {
            QCOMPARE(readFile(file), QByteArray("1\n"));
        }
    }

    void startWritesThePageStartsTheServerAndStoresRunning_data()
    {
        // The address file as it stands, and what the page should hold after trimming and, where
        // it lacks one, the added scheme.
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("inPage");
        QTest::newRow("plain") << QByteArray("https://example.org/test\n")
                               << QByteArray("https://example.org/test");
        QTest::newRow("query signs") << QByteArray("  https://t.ru/q?a=1&b=%20c  \n")
                                     << QByteArray("https://t.ru/q?a=1&b=%20c");
        // No scheme is put before an empty address; the two halves of the page meet with nothing
        // between them.
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("cyrillic domain")
            << QByteArray("https://тест.рф/\n") << QByteArray("https://тест.рф/");
        // As an address bar takes an address without a scheme; the file
        // keeps what was typed.
        QTest::newRow("no scheme")
            << QByteArray("testsite.ru/test\n") << QByteArray("http://testsite.ru/test");
        QTest::newRow("host and port, no scheme")
            << QByteArray("localhost:5000/x\n") << QByteArray("http://localhost:5000/x");
        QTest::newRow("scheme and query signs")
            << QByteArray("https://a.b/c?d=1&e=%20\n") << QByteArray("https://a.b/c?d=1&e=%20");
        // Two leading slashes already name a host and take over the scheme of the page, so nothing
        // is added.
        QTest::newRow("scheme-relative")
            << QByteArray("//cdn.example/t\n") << QByteArray("//cdn.example/t");
        QTest::newRow("markup signs, no scheme") << QByteArray("t.ru/\"><script>x</script>\n")
                                                 << QByteArray("http://t.ru/\"><script>x</script>");
    }
    void startWritesThePageStartsTheServerAndStoresRunning()
    {
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, inPage);
        writeFile(QStringLiteral("address"), address);
        ExampleApp app;
        app.show();
        // Typed but not saved: never reaches the page.
        app.EditAssress->insert(QStringLiteral("https://unsaved.example/"));
        bool pageWrittenBeforeBox = false;
        bool centralDisabledDuringBox = false;
        // The callback runs at both boxes and each run overwrites the flags, so they end up with
        // what was true at the last one, which reports success. At the question the page does not
        // exist yet.
        MessageBoxRecorder answers({QMessageBox::Yes}, [&] {
            pageWrittenBeforeBox = readFile(QStringLiteral("index.html")) == expectedPage(inPage);
            centralDisabledDuringBox = !app.centralwidget->isEnabled();
        });
        QTest::mouseClick(app.ButtonStartTest, Qt::LeftButton);

        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[0].text, QStringLiteral("Запустить сервис?"));
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Information);
        QCOMPARE(answers.boxes[1].title, QStringLiteral("Внимание!"));
        QCOMPARE(answers.boxes[1].text,
                 QStringLiteral("Сервис запущен!\nПриложение может быть закрыто!"));
        QVERIFY(pageWrittenBeforeBox);
        QVERIFY(centralDisabledDuringBox);
        QCOMPARE(readFile(QStringLiteral("index.html")), expectedPage(inPage));
        // Trimming and the added scheme affect the page alone; the address file keeps its bytes.
        QCOMPARE(readFile(QStringLiteral("address")), address);
        QCOMPARE(readFile(QStringLiteral("status")), QByteArray("1\n"));
        QVERIFY(!app.ButtonStartTest->isEnabled());
        QVERIFY(app.ButtonStopTest->isEnabled());
        // A running service locks the field, with the unsaved text still in it.
        QVERIFY(!app.EditAssress->isEnabled());
        QVERIFY(!app.ButtonSaveSddress->isEnabled());
        QCOMPARE(app.EditAssress->text(), QStringLiteral("https://unsaved.example/"));
        QVERIFY(app.centralwidget->isEnabled());
        // A server process alone would not do: a connection to the port has to succeed as well.
        QVERIFY2(waitForPort(true), "zorvik-httpd answers on port 8000");
    }

    void startThatPort8000DoesNotServeWarnsAndLeavesTheServiceStopped_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("told"); // the box's text after "Сервис не запущен!\n"
        QTest::addColumn<QString>("logged"); // in the line on standard error
        const QString taken = QStringLiteral(
            "Порт 8000 этого компьютера занят: его использует программа %1 пользователя %2.\n"
            "Закройте эту программу или сообщите администратору, затем запустите сервис снова.");
        QTest::newRow("port held by a program that does not answer")
            << "silent listener" << taken.arg(thisProgram(), thisAccount())
            << "Address already in use";
        QTest::newRow("port held by a program that answers with its own page")
            << "other web server" << taken.arg(QStringLiteral("python3"), thisAccount())
            << "held by python3";
        QTest::newRow("port held by another program that serves a copy of the page")
            << "copy of the page" << taken.arg(QStringLiteral("python3"), thisAccount())
            << "held by python3";
        QTest::newRow("server program missing")
            << "missing"
            << "Программа сервера zorvik-httpd не найдена на этом компьютере.\nСообщите "
               "администратору: пакет zorvik-teacher нужно установить заново."
            << "not found on the search path (PATH=%1)";
        QTest::newRow("server program not executable")
            << "not executable"
            << "Программа сервера zorvik-httpd есть, но её нельзя запустить.\nСообщите "
               "администратору: пакет zorvik-teacher нужно установить заново."
            << "%1/zorvik-httpd is not executable (Permission denied)";
        QTest::newRow("server that never answers")
            << "silent server"
            << "Сервер не ответил за 2 с.\nЗапустите сервис снова; если это повторится, "
               "сообщите администратору."
            << "did not answer GET / with the page within 2000 ms";
        QTest::newRow("server ends at once with its own line")
            << "failing"
            << "Сервер сообщил: zorvik-httpd: document root /opt/zorvik-teacher/: Input/output "
               "error\nСообщите об этом администратору."
            << "zorvik-httpd: document root /opt/zorvik-teacher/: Input/output error";
    }
    void startThatPort8000DoesNotServeWarnsAndLeavesTheServiceStopped()
    {
        QFETCH(QString, fault);
        QFETCH(QString, told);
        QFETCH(QString, logged);
        QTcpServer silent;
        QProcess otherServer;
        QTemporaryDir bin;
        const QByteArray path = qgetenv("PATH");
        struct RestorePath
        {
            QByteArray path;
            ~RestorePath() { qputenv("PATH", path); }
        } restorePath{path};
        if (fault == QLatin1String("silent listener")) {
            QVERIFY(silent.listen(QHostAddress::Any, 8000));
        } else if (fault == QLatin1String("other web server")) {
            otherServer.setWorkingDirectory(bin.path());
            otherServer.start(
                QStringLiteral("python3"),
                {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("8000")});
            QVERIFY(waitForPort(true));
        } else if (fault == QLatin1String("copy of the page")) {
            otherServer.start(QStringLiteral("python3"),
                              {QStringLiteral("-m"), QStringLiteral("http.server"),
                               QStringLiteral("8000"), QStringLiteral("-d"), Dir});
            QVERIFY(waitForPort(true));
        } else if (fault == QLatin1String("missing")) {
            qputenv("PATH", QFile::encodeName(bin.path()));
            logged = logged.arg(bin.path());
        } else {
            const QString program = bin.filePath(QStringLiteral("zorvik-httpd"));
            QFile script(program);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(fault == QLatin1String("silent server")
                             ? "#!/bin/sh\nwhile sleep 1; do :; done\n"
                             : "#!/bin/sh\n"
                               "echo 'zorvik-httpd: document root /opt/zorvik-teacher/: "
                               "Input/output error' >&2\nexit 1\n");
            script.close();
            const bool runnable = fault != QLatin1String("not executable");
            QVERIFY(QFile::setPermissions(program, runnable ? QFile::ReadOwner | QFile::ExeOwner
                                                            : QFile::ReadOwner));
            // Alone on the path: a search goes on past what it may not run.
            qputenv("PATH", runnable ? QFile::encodeName(bin.path()) + ':' + path
                                     : QFile::encodeName(bin.path()));
            logged.replace(QStringLiteral("%1"), bin.path());
        }
        ExampleApp app;
        app.show();
        app.EditAssress->insert(QStringLiteral("https://typed.example/"));
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        {
            const WithoutPermissionOverride asAnyUser;
            QTest::mouseClick(app.ButtonStartTest, Qt::LeftButton);
        }
        const QString text = QString::fromUtf8(capture.text());
        otherServer.kill();
        otherServer.waitForFinished();

        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(answers.boxes[1].title, QStringLiteral("Внимание!"));
        QCOMPARE(answers.boxes[1].text, QStringLiteral("Сервис не запущен!\n") + told);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(QStringLiteral("the service did not start")) &&
                     text.contains(logged),
                 qPrintable(text));
        // As Stop leaves it, and nothing of ours runs.
        QCOMPARE(readFile(QStringLiteral("status")), QByteArray("0\n"));
        QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("\n"));
        QVERIFY(!serverRuns());
        QVERIFY(app.ButtonStartTest->isEnabled());
        QVERIFY(!app.ButtonStopTest->isEnabled());
        QVERIFY(app.EditAssress->isEnabled());
        QVERIFY(app.ButtonSaveSddress->isEnabled()); // the typed address may be saved
        QVERIFY(app.centralwidget->isEnabled());
    }

    // A wrapper script says one line on standard error and then becomes the real server. The start
    // succeeds, and the line must reach the console's standard error unchanged.
    void whatTheServerSaysGoesOnToTheConsolesStandardError()
    {
        // The real server, with a word of its own before it starts.
        QTemporaryDir bin;
        const QString program = bin.filePath(QStringLiteral("zorvik-httpd"));
        // Looked up before PATH is changed. Afterwards the search would find the wrapper, which
        // would then run itself over and over.
        const QString real = QStandardPaths::findExecutable(QStringLiteral("zorvik-httpd"));
        QVERIFY(!real.isEmpty());
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // exec puts the real server into the same process, and "$@" hands on its arguments, so the
        // console deals with a single process as usual.
        script.write("#!/bin/sh\necho 'zorvik-httpd: a word before serving' >&2\nexec '" +
                     QFile::encodeName(real) + "' \"$@\"\n");
        script.close();
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
        ExampleApp app;
        app.show();
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        QTest::mouseClick(app.ButtonStartTest, Qt::LeftButton);
        // Set back as soon as the click is over, before the checks that may return early.
        qputenv("PATH", path);
        // Compared as a whole: the line gets no prefix, and the console adds none of its own.
        QCOMPARE(capture.text(), QByteArray("zorvik-httpd: a word before serving\n"));
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Information);
        QCOMPARE(readFile(QStringLiteral("status")), QByteArray("1\n"));
    }

    void startThatCannotReadTheAddressOrWriteThePageStartsNothing_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("told");   // what the box says after the file's path
        QTest::addColumn<QString>("logged"); // in the line on standard error
        const QString page = QStringLiteral("index.html");
        const QString address = QStringLiteral("address");
        const QString write = QStringLiteral("записать файл ");
        const QString read = QStringLiteral("прочитать файл ");
        QTest::newRow("page: a directory in its place")
            << page << "directory" << write + Dir + page + ": на месте файла находится папка"
            << "Is a directory";
        QTest::newRow("page: read-only file")
            << page << "read-only" << write + Dir + page + ": нет прав на запись в файл"
            << "Permission denied";
        QTest::newRow("page: full disk")
            << page << "full disk" << write + Dir + page + ": на диске нет свободного места"
            << "No space left on device";
        QTest::newRow("page: its directory missing")
            << page << "missing directory"
            << write + Dir + page + ": папки, в которой должен быть файл, нет"
            << "No such file or directory";
        QTest::newRow("address missing")
            << address << "missing" << read + Dir + address + ": файл не найден"
            << "No such file or directory";
        QTest::newRow("address: a directory in its place")
            << address << "directory" << read + Dir + address + ": на месте файла находится папка"
            << "Is a directory";
        QTest::newRow("address unreadable")
            << address << "unreadable" << read + Dir + address + ": нет прав на чтение файла"
            << "Permission denied";
        QTest::newRow("address not UTF-8")
            << address << "latin-1" << read + Dir + address + ": файл записан не в кодировке UTF-8"
            << "UTF-8";
        QTest::newRow("address with a NUL")
            << address << "nul"
            << read + Dir + address + ": в первой строке файла есть нулевой байт"
            << "NUL";
    }
    void startThatCannotReadTheAddressOrWriteThePageStartsNothing()
    {
        QFETCH(QString, file);
        QFETCH(QString, damage);
        QFETCH(QString, told);
        QFETCH(QString, logged);
        ExampleApp app;
        app.show();
        app.EditAssress->insert(QStringLiteral("https://typed.example/"));
        // Broken after the start-up has read the files.
        const QString path = Dir + file;
        writeFile(QStringLiteral("index.html"), "\n");
        if (damage != "latin-1" && damage != "nul") {
            QVERIFY(QFile::remove(path));
        }
        if (damage == "directory") {
            QVERIFY(QDir().mkdir(path));
        } else if (damage == "read-only" || damage == "unreadable") {
            writeFile(file, "https://example.org/test\n");
            QVERIFY(QFile::setPermissions(path, damage == "read-only" ? QFile::ReadOwner
                                                                      : QFile::WriteOwner));
        } else if (damage == "full disk") {
            writeFile(file, "\n");
        } else if (damage == "missing directory") {
            QVERIFY(QFile::link(Dir + QStringLiteral("no-such-directory/index.html"), path));
        } else if (damage == "latin-1") {
            writeFile(file, "https://caf\xe9.example/\n");
        } else if (damage == "nul") {
            writeFile(file, QByteArray("https://a\0b.example/\n", 22));
        }
        struct Repair
        {
            QString path;
            ~Repair()
            {
                QDir().rmdir(path);
                QFile::remove(path);
            }
        } repair{path};
        const QByteArray statusBefore = readFile(QStringLiteral("status"));
        const QFileInfo statusInfo(Dir + QStringLiteral("status"));
        const QDateTime statusWritten = statusInfo.lastModified();

        // A page that cannot be written keeps what it held.
        const QByteArray pageBefore = readFile(QStringLiteral("index.html"));
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        {
            // Permissions count also when the tests run as root.
            const WithoutPermissionOverride asAnyUser;
            // The disk fills up while the page is written.
            const FaultyFileCalls calls(damage == "full disk"
                                            ? QVector<FileCallFault>{{"pwrite", 1, ENOSPC}}
                                            : QVector<FileCallFault>{});
            QTest::mouseClick(app.ButtonStartTest, Qt::LeftButton);
        }
        const QString text = QString::fromUtf8(capture.text());

        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(answers.boxes[1].title, QStringLiteral("Внимание!"));
        QCOMPARE(answers.boxes[1].text, QStringLiteral("Сервис не запущен!\nНе удалось %1.\n"
                                                       "Сообщите администратору.")
                                            .arg(told));
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(path) && text.contains(logged), qPrintable(text));
        QCOMPARE(readFile(QStringLiteral("status")), statusBefore);
        QCOMPARE(QFileInfo(Dir + QStringLiteral("status")).lastModified(), statusWritten);
        if (damage == "read-only" || damage == "full disk") {
            QCOMPARE(readFile(QStringLiteral("index.html")), pageBefore);
        }
        // The window is as it was before the click: the stopped state.
        QVERIFY(app.ButtonStartTest->isEnabled());
        QVERIFY(!app.ButtonStopTest->isEnabled());
        QVERIFY(app.EditAssress->isEnabled());
        QCOMPARE(app.EditAssress->text(), QStringLiteral("https://typed.example/"));
        QVERIFY(app.ButtonSaveSddress->isEnabled());
        QVERIFY(app.centralwidget->isEnabled());
        // Nothing was launched: a server would run under its name by now
        // (the spawn returns after the exec).
        QVERIFY(!serverRuns());
        QVERIFY(!port8000Answers());
        // The teacher may try again once the administrator has mended it.
        MessageBoxRecorder again({QMessageBox::No});
        QTest::mouseClick(app.ButtonStartTest, Qt::LeftButton);
        QCOMPARE(again.boxes.size(), 1);
    }

    void windowKeepsPaintingWhileTheConsoleWaitsForThePort_data()
    {
        QTest::addColumn<bool>("start");
        QTest::newRow("start: a server that never answers") << true;
        QTest::newRow("stop: a port that stays held") << false;
    }
    // Either action waits for seconds, one for an answer that does not come, the other for a port
    // that is not given up. A widget that asks for repaints all the while shows whether events are
    // still handled.
    void windowKeepsPaintingWhileTheConsoleWaitsForThePort()
    {
        QFETCH(bool, start);
        QTemporaryDir bin;
        const QByteArray path = qgetenv("PATH");
        QTcpServer held;
        if (start) {
            // The script keeps running without opening a port, so Start has to wait out its whole
            // time limit.
            putServerOnPath(bin, "while sleep 1; do :; done\n");
        } else {
            writeFile(QStringLiteral("status"), "1\n");
            // This process holds the port itself, so Stop cannot free it by ending a server.
            QVERIFY(held.listen(QHostAddress::Any, 8000));
        }
        ExampleApp app;
        app.show();
        // A window that is not exposed gets no paint events, and the count would stay at zero.
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Asked to paint every 50 ms while the action runs; counted only
        // where the action's central area is still disabled.
        struct PaintCounter : QObject
        {
            QWidget* central = nullptr;
            int paintsWhileDisabled = 0;
            bool eventFilter(QObject* watched, QEvent* event) override
            {
                if (event->type() == QEvent::Paint && !central->isEnabled()) {
                    ++paintsWhileDisabled;
                }
                // The event is passed on, so the label is painted as usual and merely counted.
                return QObject::eventFilter(watched, event);
            }
        } counter;
        // Set before the filter is installed, because eventFilter dereferences it at the first
        // paint.
        counter.central = app.centralwidget;
        app.label_2->installEventFilter(&counter);
        QTimer asker;
        // update() only posts a request. The paint itself comes when the event loop runs, which is
        // just what is measured here.
        QObject::connect(&asker, &QTimer::timeout, app.label_2, [&] { app.label_2->update(); });
        // Two seconds hold about 40 such requests, of which the check below wants 10.
        asker.start(50);
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        QElapsedTimer waited;
        waited.start();
        if (start) {
            app.start_server();
        } else {
            app.stop_server();
        }
        qputenv("PATH", path);
        // Lower bounds, which show that the action really waited and that the paints were counted
        // over that time.
        QVERIFY(waited.elapsed() >= (start ? 2000 : 3000));
        QCOMPARE(answers.boxes.size(), 2);
        // The second box comes after the wait: a failed start in one row, a failed stop in the
        // other.
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        // Two seconds and more of waiting, a paint asked for every 50 ms: a
        // loaded machine may merge some, a blocked one paints none.
        QVERIFY2(counter.paintsWhileDisabled >= 10,
                 qPrintable(QString::number(counter.paintsWhileDisabled)));
        QVERIFY(app.centralwidget->isEnabled());
    }

    void serverThatEndsWhileTheStartIsToldIsAFailedStart()
    {
        ExampleApp app;
        app.show();
        MessageBoxRecorder answers({QMessageBox::Yes}, [&] {
            if (answers.boxes.size() != 2) {
                return;
            }
            // Killed as the teacher reads that it runs.
            QProcess::execute(
                QStringLiteral("pkill"),
                {QStringLiteral("-KILL"), QStringLiteral("-x"), QStringLiteral("zorvik-httpd")});
            QVERIFY(waitForPort(false));
            // The console has seen the end once it has collected its child.
            QTRY_VERIFY_WITH_TIMEOUT(!serverRuns(), PortPatienceMs);
        });
        StderrCapture capture;
        QTest::mouseClick(app.ButtonStartTest, Qt::LeftButton);
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(answers.boxes.size(), 3);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Information);
        QCOMPARE(answers.boxes[2].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(answers.boxes[2].text,
                 QStringLiteral("Сервис не запущен!\nСервер сообщил: (ничего)\n"
                                "Сообщите об этом администратору."));
        QCOMPARE(text, QStringLiteral("test_teacher_window: the service did not start: "
                                      "zorvik-httpd ended without a word (killed by signal 9)\n"));
        QCOMPARE(readFile(QStringLiteral("status")), QByteArray("0\n"));
        QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("\n"));
        QVERIFY(app.ButtonStartTest->isEnabled());
        QVERIFY(!app.ButtonStopTest->isEnabled());
        QVERIFY(app.EditAssress->isEnabled());
        QVERIFY(app.centralwidget->isEnabled());
        // The console collected it itself: no zombie of ours is left.
        QVERIFY(!serverRuns());
    }

    void startOrStopAnsweredNoTouchesNothing_data()
    {
        QTest::addColumn<QByteArray>("status");
        // The status decides which of the two buttons is enabled, and the test clicks that one.
        QTest::newRow("start") << QByteArray("0\n");
        QTest::newRow("stop") << QByteArray("1\n");
    }
    void startOrStopAnsweredNoTouchesNothing()
    {
        QFETCH(QByteArray, status);
        writeFile(QStringLiteral("status"), status);
        // Not a page that the console writes, so any write to the file would show.
        writeFile(QStringLiteral("index.html"), "old page\n");
        ExampleApp app;
        app.show();
        MessageBoxRecorder answers({QMessageBox::No});
        QTest::mouseClick(status == "0\n" ? app.ButtonStartTest : app.ButtonStopTest,
                          Qt::LeftButton);
        // No ends the action at its question, without a second box.
        QCOMPARE(answers.boxes.size(), 1);
        QCOMPARE(readFile(QStringLiteral("status")), status);
        QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("old page\n"));
        QCOMPARE(app.ButtonStartTest->isEnabled(), status == "0\n");
        QCOMPARE(app.ButtonStopTest->isEnabled(), status != "0\n");
        QVERIFY(app.centralwidget->isEnabled());
        QVERIFY(!port8000Answers());
    }

    void stopEndsTheServerBeforeItSaysSoAndEnds()
    {
        layOutDataFiles("1\n", expectedPage(TestAddress.toUtf8()));
        QVERIFY(
            QProcess::startDetached(QStringLiteral("zorvik-httpd"), {Dir, QStringLiteral("8000")}));
        QVERIFY(waitForPort(true));
        ExampleApp app;
        app.show();
        bool stoppedWhenTold = false;
        MessageBoxRecorder answers({QMessageBox::Yes}, [&] {
            if (answers.boxes.size() == 2) {
                stoppedWhenTold = readFile(QStringLiteral("status")) == "0\n" &&
                                  readFile(QStringLiteral("index.html")) == "\n" &&
                                  !port8000Answers();
            }
        });
        StderrCapture capture;
        const int status = exitStatusOf([&] { app.stop_server(); });
        QCOMPARE(status, 0);
        QCOMPARE(capture.text(), QByteArray());
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[0].text, QStringLiteral("Остановить сервис?"));
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(
            answers.boxes[1].text,
            QStringLiteral("Приложение остановлено!\nПерезапустите повторно при необходимости!"));
        QVERIFY(stoppedWhenTold);
        QVERIFY(!app.centralwidget->isEnabled());
    }

    void stopLeavesThePageAsItWasUntilTheServerHasEnded()
    {
        // A server that looks at the files as it is told to end.
        layOutDataFiles("1\n", expectedPage(TestAddress.toUtf8()));
        QTemporaryDir bin;
        const QString seen = bin.filePath(QStringLiteral("seen"));
        startNamedListener(bin, "open('" + QFile::encodeName(seen) + "', 'wb').write(open('" +
                                    QFile::encodeName(Dir) +
                                    "status', 'rb').read() + b'|' + open('" +
                                    QFile::encodeName(Dir) +
                                    "index.html', 'rb').read()); "
                                    "os._exit(0)");
        ExampleApp app;
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        QCOMPARE(exitStatusOf([&] { app.stop_server(); }), 0);
        QFile told(seen);
        QVERIFY(told.open(QIODevice::ReadOnly));
        // "0" first, for servers of other accounts; the page whole while a
        // server may still serve it, blank only after.
        QCOMPARE(told.readAll(), "0\n|" + expectedPage("https://example.org/test"));
        QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("\n"));
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(
            answers.boxes[1].text,
            QStringLiteral("Приложение остановлено!\nПерезапустите повторно при необходимости!"));
        QCOMPARE(capture.text(), QByteArray());
    }

    void stopThatCannotPutRunningBackSaysSo()
    {
        // Our server does not end; the "1" that should go back after the
        // "0" fails for want of space: the teacher is told, beside who holds
        // the port, that the next console may open stopped.
        layOutDataFiles("1\n", expectedPage(TestAddress.toUtf8()));
        QTemporaryDir bin;
        startNamedListener(bin, "pass");
        ExampleApp app;
        app.show();
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        {
            const FaultyFileCalls calls({{"pwrite", 2, ENOSPC}});
            app.stop_server();
        }
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        const QString box = answers.boxes[1].text;
        QVERIFY2(box.startsWith(QStringLiteral("Сервис не остановлен!\n")), qPrintable(box));
        QVERIFY2(box.contains(Dir + QStringLiteral("status")) &&
                     box.contains(QStringLiteral("на диске нет свободного места")) &&
                     box.endsWith(QStringLiteral(
                         "Следующий запуск консоли может показать сервис остановленным.\n"
                         "Сообщите администратору.")),
                 qPrintable(box));
        QCOMPARE(text.count(QLatin1Char('\n')), 2);
        QVERIFY2(text.contains(Dir + QStringLiteral("status")), qPrintable(text));
        // The failed write kept what the file held; the page was never touched.
        QCOMPARE(readFile(QStringLiteral("status")), QByteArray("0\n"));
        QCOMPARE(readFile(QStringLiteral("index.html")), expectedPage("https://example.org/test"));
        QVERIFY(app.ButtonStopTest->isEnabled());
    }

    void stopThatLeavesThePortServedSaysWho_data()
    {
        QTest::addColumn<bool>("ours"); // a server of ours that does not end, or another program
        QTest::newRow("a server of ours that does not end") << true;
        QTest::newRow("another program") << false;
    }
    void stopThatLeavesThePortServedSaysWho()
    {
        QFETCH(bool, ours);
        layOutDataFiles("1\n", expectedPage(TestAddress.toUtf8()));
        QTemporaryDir bin;
        QTcpServer other;
        if (ours) {
            startNamedListener(bin, "pass");
        } else {
            QVERIFY(other.listen(QHostAddress::Any, 8000));
        }
        const QFileInfo pageBefore(Dir + QStringLiteral("index.html"));
        const QDateTime pageWritten = pageBefore.lastModified();
        ExampleApp app;
        app.show();
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        QElapsedTimer waited;
        waited.start();
        app.stop_server(); // returns: the console goes on
        const QString text = QString::fromUtf8(capture.text());
        QVERIFY(waited.elapsed() >= 2000); // the bounded wait first
        QCOMPARE(answers.boxes.size(), 2);
        QCOMPARE(answers.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        if (ours) {
            QCOMPARE(answers.boxes[1].text,
                     QStringLiteral("Сервис не остановлен!\nПорт 8000 по-прежнему занят: его "
                                    "использует сервер Zorvik пользователя %1.\nПопросите этого "
                                    "пользователя остановить сервис или перезагрузите компьютер.")
                         .arg(thisAccount()));
            QVERIFY2(text.contains(QStringLiteral("did not stop")) &&
                         text.contains(QStringLiteral("zorvik-httpd (pid")),
                     qPrintable(text));
            // What the students get stays what the window shows: running,
            // and the page was never written.
            QCOMPARE(readFile(QStringLiteral("status")), QByteArray("1\n"));
            QCOMPARE(readFile(QStringLiteral("index.html")),
                     expectedPage("https://example.org/test"));
            QCOMPARE(QFileInfo(Dir + QStringLiteral("index.html")).lastModified(), pageWritten);
            QVERIFY(!app.ButtonStartTest->isEnabled());
            QVERIFY(app.ButtonStopTest->isEnabled());
            QVERIFY(!app.EditAssress->isEnabled());
        } else {
            // Ours has ended: stopped, and told who holds the port now.
            QCOMPARE(answers.boxes[1].text,
                     QStringLiteral("Сервис остановлен, но порт 8000 занят: его использует "
                                    "программа %1 пользователя %2.\n"
                                    "Закройте эту программу или сообщите администратору.")
                         .arg(thisProgram(), thisAccount()));
            QVERIFY2(
                text.contains(QStringLiteral("the service stopped, but port 8000 is held by ")) &&
                    text.contains(thisProgram()),
                qPrintable(text));
            QCOMPARE(readFile(QStringLiteral("status")), QByteArray("0\n"));
            QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("\n"));
            QVERIFY(app.ButtonStartTest->isEnabled());
            QVERIFY(!app.ButtonStopTest->isEnabled());
            QVERIFY(app.EditAssress->isEnabled());
        }
        QVERIFY(!app.ButtonSaveSddress->isEnabled());
        QVERIFY(app.centralwidget->isEnabled());
        if (!ours) {
            return;
        }
        // Once it has gone, Stop stops.
        QVERIFY(killServers());
        MessageBoxRecorder again({QMessageBox::Yes});
        QCOMPARE(exitStatusOf([&] { app.stop_server(); }), 0);
        QCOMPARE(again.boxes.size(), 2);
        QVERIFY(again.boxes[1].text.startsWith(QStringLiteral("Приложение остановлено!")));
        QCOMPARE(readFile(QStringLiteral("status")), QByteArray("0\n"));
        QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("\n"));
    }

    void stopWithoutAServerEndsQuietly()
    {
        // The status claims a running service, but there is neither a server nor a page.
        writeFile(QStringLiteral("status"), "1\n");
        ExampleApp app;
        MessageBoxRecorder answers({QMessageBox::Yes});
        StderrCapture capture;
        const int status = exitStatusOf([&] { app.stop_server(); });
        // Having nothing to end is no failure: the exit status is 0 and nothing is reported.
        QCOMPARE(status, 0);
        QCOMPARE(capture.text(), QByteArray());
        QCOMPARE(readFile(QStringLiteral("status")), QByteArray("0\n"));
        // Init had removed this file, so Stop creates it with its single line feed.
        QCOMPARE(readFile(QStringLiteral("index.html")), QByteArray("\n"));
    }
};

// Creates the QApplication, without which no widget can be built, and runs the private slots as
// tests.
QTEST_MAIN(TestTeacherWindow)
#include "test_teacher_window.moc"
