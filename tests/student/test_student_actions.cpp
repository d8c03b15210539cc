// The launcher's start-up decision, the probe and launch, and the two
// handlers of the entry window, in process: the message-box seam answers the
// question, the exit seam turns the ends of the program into exceptions, and
// stand-ins on PATH record what curl, chromium and mupdf are given.
// Runs in the sandbox: it writes /opt/zorvik-student/setting.
#include "exampleapp.h"
#include "exitseam.h"
#include "faultyfilecalls.h"
#include "launcherstandins.h"
#include "messageboxrecorder.h"
#include "settingfile.h"
#include "stderrcapture.h"
#include "studentpaths.h"
#include "withoutpermissionoverride.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <memory>

using Program = LauncherStandIns::Program;

namespace {

// Compared with the recorder's box text both when the answer is Yes and when it is anything else,
// so a changed wording fails both groups of tests.
const QString Question = QStringLiteral("Сохранить настройки?");
// The error picture takes no address: the viewer gets these same arguments whichever address was
// probed.
const QStringList MupdfArguments = {"-r", "128", "/opt/zorvik-student/img/error.png"};

// What the browser must be given for one address, which is inserted as it is, without escaping or
// trimming.
QStringList chromiumArguments(const QString& address)
{
    return {QStringLiteral("--app=http://") + address + QStringLiteral(":8000/"),
            QStringLiteral("--window-size=1280,800")};
}

// What curl must be given for the same address; a test that expects a probe compares the complete
// argument list with this one.
QStringList curlArguments(const QString& address)
{
    return {QStringLiteral("--"), address + QStringLiteral(":8000")};
}

// Builds a text whose number of characters and QString::size() differ: nonBmp(5) is five code
// points, but size() says 10. It separates a length check on code points from one on UTF-16 units.
QString nonBmp(int count)
{
    // U+1D7D9 MATHEMATICAL DOUBLE-STRUCK DIGIT ONE: two UTF-16 units each.
    QString text;
    // One code point is added per turn; a count of zero gives an empty text.
    for (int i = 0; i < count; ++i) {
        text += QString::fromUcs4(U"\U0001D7D9");
    }
    return text;
}

} // namespace

class TestStudentActions : public QObject
{
    Q_OBJECT

private:
    // Held by pointer so that init can build a new set for each row: calls recorded in one row
    // never count in the next.
    std::unique_ptr<LauncherStandIns> standIns;

private slots:
    void initTestCase()
    {
        // A failure in initTestCase makes Qt Test skip the test functions, so outside the sandbox
        // init never gets to delete a real setting.
        QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only inside the sandbox");
        // Has to be in place before the first window is built, because the constructor itself can
        // end the program and would take the test process with it.
        installThrowingExitHandler();
    }

    void init()
    {
        // Made before the test body runs, so the programs are already replaced when the launcher
        // looks for them.
        standIns = std::make_unique<LauncherStandIns>();
        // An earlier row may have left a file without permissions or a directory at this path. The
        // first call removes a file, the next one a directory; with a directory still there
        // writeSetting could not open the path.
        QFile::remove(studentpaths::Setting);
        QDir(studentpaths::Setting).removeRecursively();
        // The starting point is an empty, readable setting, with which ExampleApp builds its
        // window and does not probe. Tests that need another state overwrite it.
        writeSetting(QByteArray());
    }

    void cleanup() { standIns.reset(); }

    // ---------------------------------------------------------- start-up

    void storedAddressIsTrimmedAndCountedBeforeTheProbe_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<QString>("probed"); // empty: no probe, the window is built

        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("white space only") << QByteArray(" \t \r\n") << QString();
        QTest::newRow("five characters") << QByteArray("12345\n") << QString();
        QTest::newRow("five characters between blanks") << QByteArray("   12345 \t\n") << QString();
        QTest::newRow("five code points, ten UTF-16 units") << nonBmp(5).toUtf8() << QString();
        QTest::newRow("five characters then a long second line")
            << QByteArray("12345\n192.168.0.19\n") << QString();
        QTest::newRow("six characters") << QByteArray("123456\n") << QStringLiteral("123456");
        QTest::newRow("six code points") << nonBmp(6).toUtf8() << nonBmp(6);
        QTest::newRow("blanks and CRLF around the address")
            << QByteArray(" \t192.168.0.19  \r\n") << QStringLiteral("192.168.0.19");
        QTest::newRow("no-break spaces around the address") << QByteArray("\xc2\xa0"
                                                                          "192.168.0.19\xc2\xa0\n")
                                                            << QStringLiteral("192.168.0.19");
        QTest::newRow("several lines")
            << QByteArray("192.168.0.19\n10.0.0.1\nmore\n") << QStringLiteral("192.168.0.19");
        QTest::newRow("CRLF then an empty line")
            << QByteArray("192.168.0.19\r\n\r\n") << QStringLiteral("192.168.0.19");
        QTest::newRow("a lone CR ends the line")
            << QByteArray("192.168.0.19\r10.0.0.1") << QStringLiteral("192.168.0.19");
        QTest::newRow("no line end at all")
            << QByteArray("192.168.0.19") << QStringLiteral("192.168.0.19");
        QTest::newRow("blanks inside are kept")
            << QByteArray("  192.168. 0.19 \n") << QStringLiteral("192.168. 0.19");
    }
    void storedAddressIsTrimmedAndCountedBeforeTheProbe()
    {
        QFETCH(QByteArray, setting);
        QFETCH(QString, probed);
        writeSetting(setting);
        standIns->setCurlEnding(QStringLiteral("exit 0"));
        std::unique_ptr<ExampleApp> window;
        const int status = exitStatusOf([&] { window = std::make_unique<ExampleApp>(); });

        if (probed.isEmpty()) {
            QCOMPARE(status, -1);
            QVERIFY(!window->isVisible());
            QCOMPARE(window->EditIpAddress->text(), QString());
            QCOMPARE(window->focusWidget(), window->EditIpAddress);
            QVERIFY(!window->BtnStartTest->isEnabled());
            QVERIFY(window->centralwidget->isEnabled());
            QVERIFY(standIns->waitUntilNoneRuns());
            QVERIFY(standIns->calls(Program::Curl).isEmpty());
            QVERIFY(standIns->calls(Program::Chromium).isEmpty());
            QVERIFY(standIns->calls(Program::Mupdf).isEmpty());
        } else {
            QCOMPARE(status, 0);
            QVERIFY(!window);
            QCOMPARE(standIns->onlyCallArguments(Program::Curl), curlArguments(probed));
            QVERIFY(standIns->waitForCall(Program::Chromium));
            QCOMPARE(standIns->onlyCallArguments(Program::Chromium), chromiumArguments(probed));
            QVERIFY(standIns->waitUntilNoneRuns());
            QVERIFY(standIns->calls(Program::Mupdf).isEmpty());
        }
        QCOMPARE(readSetting(), setting);
    }

    void unreadableSettingIsAStartupFailure_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("reason"); // as the box says it
        QTest::newRow("missing") << "missing"
                                 << "No such file or directory"
                                 << "файл не найден";
        QTest::newRow("invalid UTF-8") << "invalid"
                                       << "UTF-8"
                                       << "файл записан не в кодировке UTF-8";
        QTest::newRow("truncated UTF-8 sequence") << "truncated"
                                                  << "UTF-8"
                                                  << "файл записан не в кодировке UTF-8";
        QTest::newRow("invalid UTF-8 after the first line") << "invalid later"
                                                            << "UTF-8"
                                                            << "файл записан не в кодировке UTF-8";
        QTest::newRow("a directory") << "directory"
                                     << "directory"
                                     << "на месте файла находится папка";
        QTest::newRow("no permission to read") << "unreadable"
                                               << "Permission denied"
                                               << "нет прав на чтение файла";
    }
    void unreadableSettingIsAStartupFailure()
    {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        QFETCH(QString, reason);
        QFile::remove(studentpaths::Setting);
        if (kind == QLatin1String("invalid")) {
            writeSetting(QByteArray("\xff\xfe"
                                    "192.168.0.19\n"));
        } else if (kind == QLatin1String("truncated")) {
            writeSetting(QByteArray("192.168.0.19\xd0"));
        } else if (kind == QLatin1String("invalid later")) {
            writeSetting(QByteArray("192.168.0.19\n\xc3\x28\n"));
        } else if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkdir(studentpaths::Setting));
        } else if (kind == QLatin1String("unreadable")) {
            writeSetting(QByteArray("192.168.0.19\n"));
            QVERIFY(QFile::setPermissions(studentpaths::Setting, QFileDevice::WriteOwner));
        }
        StderrCapture capture;
        bool windowShown = false;
        MessageBoxRecorder boxes({}, [&] {
            const QWidgetList windows = QApplication::topLevelWidgets();
            windowShown = std::any_of(windows.cbegin(), windows.cend(),
                                      [](const QWidget* w) { return w->isVisible(); });
        });
        int status = -1;
        {
            const WithoutPermissionOverride asAUser;
            status = exitStatusOf([] { ExampleApp window; });
        }
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(status, 1);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(studentpaths::Setting) && text.contains(cause), qPrintable(text));
        // Shown too, with the window that is never shown as its parent.
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("Не удалось прочитать файл %1: %2.\n"
                                                     "Сообщите администратору.")
                                          .arg(studentpaths::Setting, reason));
        QVERIFY(boxes.boxes[0].parent != nullptr);
        QVERIFY(!windowShown);
        QVERIFY(standIns->waitUntilNoneRuns());
        QVERIFY(standIns->calls(Program::Curl).isEmpty());
        QVERIFY(standIns->calls(Program::Chromium).isEmpty());
        QVERIFY(standIns->calls(Program::Mupdf).isEmpty());
    }

    // ---------------------------------------------------------- probe and launch

    void probeDecidesBetweenBrowserAndErrorPicture_data()
    {
        QTest::addColumn<QString>("curlEnding");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("curl exits 0") << "exit 0" << true;
        QTest::newRow("connection refused, 7") << "exit 7" << false;
        QTest::newRow("could not resolve, 6") << "exit 6" << false;
        QTest::newRow("malformed address, 3") << "exit 3" << false;
        QTest::newRow("status 1") << "exit 1" << false;
        QTest::newRow("killed by a signal") << "signal" << false;
    }
    void probeDecidesBetweenBrowserAndErrorPicture()
    {
        QFETCH(QString, curlEnding);
        QFETCH(bool, reachable);
        writeSetting("192.168.0.19\n");
        standIns->setCurlEnding(curlEnding);
        const int status = exitStatusOf([] { ExampleApp window; });
        QCOMPARE(status, 0);

        const QList<QJsonObject> curl = standIns->calls(Program::Curl);
        QCOMPARE(curl.size(), 1);
        QCOMPARE(curl[0].value("streams").toArray(),
                 QJsonArray({"/dev/null", "/dev/null", "/dev/null"}));
        QCOMPARE(standIns->onlyCallArguments(Program::Curl), curlArguments("192.168.0.19"));

        const Program launched = reachable ? Program::Chromium : Program::Mupdf;
        const Program other = reachable ? Program::Mupdf : Program::Chromium;
        QVERIFY(standIns->waitForCall(launched));
        QCOMPARE(standIns->onlyCallArguments(launched),
                 reachable ? chromiumArguments("192.168.0.19") : MupdfArguments);
        QCOMPARE(standIns->calls(launched)[0].value("streams").toArray().at(0).toString(),
                 QStringLiteral("/dev/null"));
        QVERIFY(standIns->waitUntilNoneRuns());
        QVERIFY(standIns->calls(other).isEmpty());
    }

    void curlThatCannotStartAtStartupIsAStartupFailure()
    {
        writeSetting("192.168.0.19\n");
        standIns->leaveOut(Program::Curl);
        StderrCapture capture;
        MessageBoxRecorder boxes;
        const int status = exitStatusOf([] { ExampleApp window; });
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(status, 1);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(QStringLiteral("curl")), qPrintable(text));
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(boxes.boxes[0].text,
                 QStringLiteral("Не удалось запустить программу curl, которая проверяет связь с "
                                "компьютером учителя: программа не установлена.\n"
                                "Сообщите администратору."));
        QVERIFY(standIns->waitUntilNoneRuns());
        QVERIFY(standIns->calls(Program::Chromium).isEmpty());
        QVERIFY(standIns->calls(Program::Mupdf).isEmpty());
    }

    // The probe has succeeded or failed normally, and the program chosen by it is absent. The
    // launcher reports this on standard error and still ends with 0.
    void missingBrowserOrViewerLeavesOneLineAndTheLauncherEnds_data()
    {
        QTest::addColumn<QString>("curlEnding");
        // The enum passes through the table as an int, which needs no metatype declaration, and is
        // turned back by Program(missing) below.
        QTest::addColumn<int>("missing");
        QTest::addColumn<QString>("named");
        QTest::newRow("no chromium") << "exit 0" << int(Program::Chromium) << "chromium";
        QTest::newRow("no mupdf") << "exit 7" << int(Program::Mupdf) << "mupdf";
    }
    void missingBrowserOrViewerLeavesOneLineAndTheLauncherEnds()
    {
        QFETCH(QString, curlEnding);
        QFETCH(int, missing);
        QFETCH(QString, named);
        writeSetting("192.168.0.19\n");
        // The ending steers the launcher to the program left out: exit 0 asks for chromium, exit 7
        // for mupdf.
        standIns->setCurlEnding(curlEnding);
        standIns->leaveOut(Program(missing));
        StderrCapture capture;
        const int status = exitStatusOf([] { ExampleApp window; });
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(status, 0);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(named), qPrintable(text));
    }

    // ---------------------------------------------------------- text_input

    void saveButtonFollowsTheLengthBound_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("five characters") << "12345" << false;
        QTest::newRow("six characters") << "123456" << true;
        // Five and six blanks differ only in number. The button counts the text as typed, whereas
        // start-up trims first, so a text can be saved that the next start will not probe.
        QTest::newRow("five blanks") << "     " << false;
        QTest::newRow("six blanks, not trimmed") << "      " << true;
        QTest::newRow("five code points, ten UTF-16 units") << nonBmp(5) << false;
        // Six UTF-16 units but three characters: a check on QString::size() would enable the
        // button here.
        QTest::newRow("three code points, six UTF-16 units") << nonBmp(3) << false;
        QTest::newRow("six code points") << nonBmp(6) << true;
        QTest::newRow("an address") << "192.168.0.19" << true;
    }
    void saveButtonFollowsTheLengthBound()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        ExampleApp window;
        // The button is enabled first, so that a false in the table has to come from the second
        // call and not from the state in which the window starts.
        window.text_input(QStringLiteral("1234567"));
        QVERIFY(window.BtnStartTest->isEnabled());
        window.text_input(text);
        QCOMPARE(window.BtnStartTest->isEnabled(), enabled);
        // The way back from each row: an empty text disables the button again.
        window.text_input(QString());
        QVERIFY(!window.BtnStartTest->isEnabled());
    }

    // The same bound as above, reached through key events, which shows that the field's edits
    // arrive at text_input.
    void typingInTheFieldDrivesTheButton()
    {
        ExampleApp window;
        QLineEdit* field = window.EditIpAddress;
        QTest::keyClicks(field, QStringLiteral("12345"));
        QVERIFY(!window.BtnStartTest->isEnabled());
        QTest::keyClicks(field, QStringLiteral("6"));
        QVERIFY(window.BtnStartTest->isEnabled());
        // From six characters back to five, so the button must also follow a deletion.
        QTest::keyClick(field, Qt::Key_Backspace);
        QVERIFY(!window.BtnStartTest->isEnabled());
        QTest::keyClicks(field, QStringLiteral("6"));
        // Selecting and deleting goes from six characters to none in a single edit.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QCOMPARE(field->text(), QString());
        QVERIFY(!window.BtnStartTest->isEnabled());
    }

    // Both Enter keys are tried on an address that is long enough, so the button is enabled and a
    // default button would be pressed.
    void enterInTheFieldSavesNothing()
    {
        MessageBoxRecorder answerer;
        // With Yes as the answer an unwanted save would go all the way: a box, a written file, a
        // probe and status 0. Each of the checks below would see it.
        answerer.answer = QMessageBox::Yes;
        ExampleApp app;
        QTest::keyClicks(app.EditIpAddress, QStringLiteral("192.168.0.19"));
        const int status = exitStatusOf([&] {
            QTest::keyClick(app.EditIpAddress, Qt::Key_Return);
            QTest::keyClick(app.EditIpAddress, Qt::Key_Enter);
        });
        // -1 says that the launcher is still running after both keys.
        QCOMPARE(status, -1);
        QVERIFY(answerer.boxes.isEmpty());
        QCOMPARE(readSetting(), QByteArray());
        QVERIFY(standIns->calls(Program::Curl).isEmpty());
    }

    // ---------------------------------------------------------- save_address

    void savingWithYesWritesTheTypedTextAndProbesIt_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("curlEnding");
        QTest::newRow("an address, service up") << "192.168.0.19"
                                                << "exit 0";
        QTest::newRow("an address, service down") << "192.168.0.19"
                                                  << "exit 7";
        QTest::newRow("blanks around, not trimmed") << "  10.0.0.1 "
                                                    << "exit 0";
        QTest::newRow("six blanks") << "      "
                                    << "exit 3";
        QTest::newRow("shell-special characters") << "a b;c&d$(e)>f|g`h`'i\"<j"
                                                  << "exit 0";
        QTest::newRow("a leading hyphen") << "-o /tmp/zorvik-written 127.0.0.1"
                                          << "exit 0";
        QTest::newRow("six code points") << nonBmp(6) << "exit 6";
        QTest::newRow("Cyrillic") << "учитель.школа"
                                  << "exit 0";
    }
    void savingWithYesWritesTheTypedTextAndProbesIt()
    {
        QFETCH(QString, typed);
        QFETCH(QString, curlEnding);
        writeSetting("old\nsecond line that must go\n");
        standIns->setCurlEnding(curlEnding);
        MessageBoxRecorder answerer;
        answerer.answer = QMessageBox::Yes;
        ExampleApp app;
        app.text_input(typed);
        QVERIFY(app.BtnStartTest->isEnabled());

        const int status = exitStatusOf([&] { app.save_address(); });

        QCOMPARE(status, 0);
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes[0].title, QStringLiteral("Внимание!"));
        QCOMPARE(answerer.boxes[0].kind, zorvik::MessageBox::Kind::Question);
        QCOMPARE(answerer.boxes[0].text, Question);
        QCOMPARE(answerer.boxes[0].parent, &app);
        QVERIFY(!answerer.boxes[0].centralEnabledWhileOpen);
        QVERIFY(!app.centralwidget->isEnabled());
        QCOMPARE(readSetting(), typed.toUtf8() + '\n');
        QCOMPARE(standIns->onlyCallArguments(Program::Curl), curlArguments(typed));
        const bool reachable = curlEnding == QLatin1String("exit 0");
        const Program launched = reachable ? Program::Chromium : Program::Mupdf;
        QVERIFY(standIns->waitForCall(launched));
        QCOMPARE(standIns->onlyCallArguments(launched),
                 reachable ? chromiumArguments(typed) : MupdfArguments);
        QVERIFY(standIns->waitUntilNoneRuns());
        QVERIFY(standIns->calls(reachable ? Program::Mupdf : Program::Chromium).isEmpty());
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/zorvik-written")));
    }

    void pendingAddressIsTheTextAfterTheLastEdit()
    {
        MessageBoxRecorder answerer;
        answerer.answer = QMessageBox::Yes;
        ExampleApp app;
        QTest::keyClicks(app.EditIpAddress, QStringLiteral("192.168.0.19"));
        QTest::keyClick(app.EditIpAddress, Qt::Key_Backspace);
        QTest::keyClicks(app.EditIpAddress, QStringLiteral("8 "));
        const int status = exitStatusOf([&] { app.save_address(); });
        QCOMPARE(status, 0);
        QCOMPARE(readSetting(), QByteArray("192.168.0.18 \n"));
        QCOMPARE(standIns->onlyCallArguments(Program::Curl), curlArguments("192.168.0.18 "));
    }

    void anyAnswerButYesChangesNothing_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("No") << int(QMessageBox::No);
        // Qt gives No for Escape and for closing the box; any other answer
        // must count as No all the same.
        QTest::newRow("no button at all") << int(QMessageBox::NoButton);
        QTest::newRow("Cancel") << int(QMessageBox::Cancel);
    }
    void anyAnswerButYesChangesNothing()
    {
        QFETCH(int, answer);
        writeSetting("abc\n");
        MessageBoxRecorder answerer;
        answerer.answer = QMessageBox::StandardButton(answer);
        ExampleApp app;
        QTest::keyClicks(app.EditIpAddress, QStringLiteral(" 192.168.0.19"));

        // Through the button itself, to see that it is wired.
        int status = exitStatusOf([&] { QTest::mouseClick(app.BtnStartTest, Qt::LeftButton); });
        QCOMPARE(status, -1);
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes[0].kind, zorvik::MessageBox::Kind::Question);
        QCOMPARE(answerer.boxes[0].text, Question);
        QVERIFY(!answerer.boxes[0].centralEnabledWhileOpen);
        QVERIFY(app.centralwidget->isEnabled());
        QVERIFY(app.BtnStartTest->isEnabled());
        QVERIFY(app.EditIpAddress->isEnabled());
        QCOMPARE(app.EditIpAddress->text(), QStringLiteral(" 192.168.0.19"));
        QCOMPARE(readSetting(), QByteArray("abc\n"));

        // A second click asks again.
        status = exitStatusOf([&] { app.BtnStartTest->click(); });
        QCOMPARE(status, -1);
        QCOMPARE(answerer.boxes.size(), 2);
        QVERIFY(standIns->waitUntilNoneRuns());
        QVERIFY(standIns->calls(Program::Curl).isEmpty());
        QVERIFY(standIns->calls(Program::Chromium).isEmpty());
        QVERIFY(standIns->calls(Program::Mupdf).isEmpty());
    }

    // The second save follows without a new text_input, so the address has to outlast the No. A
    // handler that cleared it would write an empty line here.
    void pendingAddressSurvivesARefusal()
    {
        MessageBoxRecorder answerer;
        answerer.answer = QMessageBox::No;
        ExampleApp app;
        QTest::keyClicks(app.EditIpAddress, QStringLiteral("10.1.2.3"));
        QCOMPARE(exitStatusOf([&] { app.save_address(); }), -1);
        answerer.answer = QMessageBox::Yes;
        QCOMPARE(exitStatusOf([&] { app.save_address(); }), 0);
        QCOMPARE(readSetting(), QByteArray("10.1.2.3\n"));
        QCOMPARE(standIns->onlyCallArguments(Program::Curl), curlArguments("10.1.2.3"));
    }

    // A failed write costs the user the stored address, not the session: a warning is shown, then
    // the probe runs with the typed text and the program ends with 0.
    void failedWriteIsShownAndTheProbeGoesOn_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason"); // as the box says it
        QTest::addColumn<QString>("logged"); // in the line on standard error
        QTest::newRow("full disk") << "full disk"
                                   << "на диске нет свободного места"
                                   << "No space left on device";
        QTest::newRow("read-only file") << "read-only"
                                        << "нет прав на запись в файл"
                                        << "Permission denied";
        QTest::newRow("a directory in its place") << "directory"
                                                  << "на месте файла находится папка"
                                                  << "Is a directory";
    }
    void failedWriteIsShownAndTheProbeGoesOn()
    {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        QFETCH(QString, logged);
        const QByteArray before("abc\n");
        // Short enough for the window to be built, and compared again at the end of the test.
        writeSetting(before);
        bool probedWhileShown = false;
        // Yes answers the question, which comes first; the warning follows as the second box. The
        // callback runs for each box, so the flag is combined with its old value and an early
        // probe cannot be overwritten by a later check.
        MessageBoxRecorder answerer({QMessageBox::Yes}, [&] {
            probedWhileShown = probedWhileShown || !standIns->calls(Program::Curl).isEmpty();
        });
        ExampleApp app;
        app.text_input(QStringLiteral("192.168.0.19"));
        // Read at start-up, unwritable at saving time.
        if (damage == QLatin1String("directory")) {
            // The swap has to wait until the window exists: a directory found at start-up would
            // end the launcher before anything could be saved.
            QVERIFY(QFile::remove(studentpaths::Setting));
            QVERIFY(QDir().mkdir(studentpaths::Setting));
        } else if (damage == QLatin1String("read-only")) {
            QVERIFY(QFile::setPermissions(studentpaths::Setting, QFileDevice::ReadOwner));
        }
        StderrCapture capture;
        int status = -1;
        {
            const WithoutPermissionOverride asAUser;
            // The full disk is simulated by making pwrite fail with ENOSPC; the other two cases
            // pass an empty list and rely on the real state of the path. Both guards cover just
            // the save.
            const FaultyFileCalls calls(damage == QLatin1String("full disk")
                                            ? QVector<FileCallFault>{{"pwrite", 1, ENOSPC}}
                                            : QVector<FileCallFault>{});
            status = exitStatusOf([&] { app.save_address(); });
        }
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(status, 0);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(studentpaths::Setting) && text.contains(logged), qPrintable(text));
        // One question and one warning. A failed write must neither ask again nor warn twice.
        QCOMPARE(answerer.boxes.size(), 2);
        QCOMPARE(answerer.boxes[1].kind, zorvik::MessageBox::Kind::Warning);
        QCOMPARE(answerer.boxes[1].parent, &app);
        QCOMPARE(answerer.boxes[1].text,
                 QStringLiteral("Не удалось записать файл %1: %2.\n"
                                "Адрес не сохранён для следующего запуска.\n"
                                "Сообщите администратору.")
                     .arg(studentpaths::Setting, reason));
        QVERIFY(!answerer.boxes[1].centralEnabledWhileOpen);
        // Told before the launcher goes on, with the address as typed.
        QVERIFY(!probedWhileShown);
        QCOMPARE(standIns->onlyCallArguments(Program::Curl), curlArguments("192.168.0.19"));
        QVERIFY(standIns->waitForCall(Program::Mupdf));
        QCOMPARE(standIns->onlyCallArguments(Program::Mupdf), MupdfArguments);
        // In the directory case the test itself removed the old file, so there is no content to
        // compare.
        if (damage != QLatin1String("directory")) {
            QVERIFY(QFile::setPermissions(studentpaths::Setting,
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            // The old content has to survive a failed save, also on a full disk. A writer that
            // emptied the file before writing would fail this row.
            QCOMPARE(readSetting(), before);
        }
    }

    void curlThatCannotStartAfterSavingShowsTheErrorPicture()
    {
        MessageBoxRecorder answerer;
        answerer.answer = QMessageBox::Yes;
        ExampleApp app;
        standIns->leaveOut(Program::Curl);
        app.text_input(QStringLiteral("192.168.0.19"));
        StderrCapture capture;
        const int status = exitStatusOf([&] { app.save_address(); });
        const QString text = QString::fromUtf8(capture.text());
        QCOMPARE(status, 0);
        QCOMPARE(text.count(QLatin1Char('\n')), 1);
        QVERIFY2(text.contains(QStringLiteral("cannot start curl: not found on the search path")),
                 qPrintable(text));
        QCOMPARE(readSetting(), QByteArray("192.168.0.19\n"));
        QVERIFY(standIns->waitForCall(Program::Mupdf));
        QCOMPARE(standIns->onlyCallArguments(Program::Mupdf), MupdfArguments);
        QVERIFY(standIns->waitUntilNoneRuns());
        QVERIFY(standIns->calls(Program::Chromium).isEmpty());
    }
};

// Supplies main with a QApplication, which the widgets need. The moc file is included below
// because the class with Q_OBJECT is declared in this source file.
QTEST_MAIN(TestStudentActions)
#include "test_student_actions.moc"
