#include "exampleapp.h"

#include "confirmation.h"
#include "confirmedsave.h"
#include "diagnostics.h"
#include "launchedserver.h"
#include "messagebox.h"
#include "onelinefile.h"
#include "processexit.h"
#include "programentry.h"
#include "redirectpage.h"
#include "redirectserver.h"
#include "servicecheck.h"
#include "servicestate.h"
#include "teacherpaths.h"
#include "windowframe.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <optional>

namespace {

// A typed or saved test address counts only when longer than this.
constexpr int MinimumAddressLength = 7;
// What the teacher must do about a file that could not be read or written.
const QString TellAdministrator = QStringLiteral("Сообщите администратору.");

// Said where `status` may not hold "0" after a Stop or a failed Start.
const QString MayOpenRunning =
    QStringLiteral("Следующий запуск консоли может показать сервис запущенным.");
// Said where `status` may not hold "1" while a server still serves.
const QString MayOpenStopped =
    QStringLiteral("Следующий запуск консоли может показать сервис остановленным.");

// Writes `line` as the one line of `path`; when that fails, a line on
// standard error and, for the teacher, the cause and then `consequence`.
std::optional<QString> writeOrTell(const QString& path, const QString& line,
                                   const QString& consequence)
{
    const zorvik::FileResult<> written = zorvik::writeOneLine(path, line);
    if (written) {
        return std::nullopt;
    }
    written.reportFailure();
    return written.failure().sentence() + QLatin1Char('\n') + consequence;
}

// "0" in `status`, which also ends the servers of other accounts.
std::optional<QString> storeStopped()
{
    return writeOrTell(teacherpaths::Status, QStringLiteral("0"), MayOpenRunning);
}

// The blank page, written only once no server of ours serves it: a student
// PC that fetched it from a live one would show a blank window for good.
std::optional<QString> blankPage()
{
    return writeOrTell(teacherpaths::Page, QString(),
                       QStringLiteral("Страница перенаправления не очищена."));
}

// The box's text: what was told, then what could not be written.
QString withNotWritten(const QString& told, const QStringList& notWritten)
{
    return notWritten.isEmpty()
               ? told
               : QStringList({told, notWritten.join(QLatin1Char('\n')), TellAdministrator})
                     .join(QLatin1Char('\n'));
}

} // namespace

ExampleApp::ExampleApp()
{
    zorvik::buildWindowFrame(
        this, [this] { setupUi(this); }, teacherpaths::DataDir);

    const QString savedAddress = zorvik::readAtStartup(this, teacherpaths::Address);
    LabelNowAddress->setText(zorvik::codePointCount(savedAddress) > MinimumAddressLength
                                 ? savedAddress
                                 : QCoreApplication::translate("MainWindow", "Адрес не задан..."));

    show_running(serviceRunning(zorvik::readAtStartup(this, teacherpaths::Status)));

    connect(ButtonSaveSddress, &QPushButton::clicked, this, &ExampleApp::save_address);
    connect(EditAssress, &QLineEdit::textEdited, this, &ExampleApp::text_input);
    connect(ButtonStartTest, &QPushButton::clicked, this, &ExampleApp::start_server);
    connect(ButtonStopTest, &QPushButton::clicked, this, &ExampleApp::stop_server);
}

ExampleApp::~ExampleApp() = default;

void ExampleApp::text_input(const QString& text)
{
    address = text;
    ButtonSaveSddress->setEnabled(zorvik::codePointCount(text) > MinimumAddressLength);
}

void ExampleApp::save_address()
{
    // The label shows what the next Start will read: the last saved address.
    switch (zorvik::saveConfirmed(this, QStringLiteral("Сохранить адрес?"), teacherpaths::Address,
                                  address,
                                  QStringLiteral("Адрес не сохранён!\n%1\n") + TellAdministrator)) {
    case zorvik::SaveOutcome::Declined:
        return;
    case zorvik::SaveOutcome::NotSaved:
        break;
    case zorvik::SaveOutcome::Saved:
        LabelNowAddress->setText(address);
        EditAssress->clear();
        ButtonSaveSddress->setEnabled(false);
        ButtonStartTest->setEnabled(true);
        ButtonStopTest->setEnabled(false);
        break;
    }
    centralwidget->setEnabled(true);
}

void ExampleApp::start_server()
{
    if (!zorvik::askConfirmation(this, QStringLiteral("Запустить сервис?"))) {
        return;
    }
    // A service whose page does not carry the test address would send every
    // student to a blank or missing page while the teacher believes it runs.
    const zorvik::FileResult<QString> savedAddress = zorvik::readOneLine(teacherpaths::Address);
    if (!savedAddress) {
        savedAddress.reportFailure();
        refuse_start(savedAddress.failure());
        return;
    }
    const QByteArray page = redirectPage(savedAddress.value());
    if (const zorvik::FileResult<> written = zorvik::writeFileInPlace(teacherpaths::Page, page);
        !written) {
        written.reportFailure();
        refuse_start(written.failure());
        return;
    }
    // Stored before the server starts: a server watches it from its start,
    // and a "1" that did not reach the disk would leave the next console
    // unable to know that the service runs, and so to stop it.
    if (const std::optional<QString> failed =
            writeOrTell(teacherpaths::Status, QStringLiteral("1"), TellAdministrator)) {
        undo_start(QStringLiteral("Сервис не запущен!\n") + *failed);
        return;
    }
    show_running(true);
    server = std::make_unique<LaunchedServer>();
    server->start();
    // Told only what the students get: the page, on port 8000.
    if (const std::optional<servicecheck::Problem> problem =
            servicecheck::checkStarted(*server, page)) {
        zorvik::reportError(problem->line());
        undo_start(problem->forTeacher());
        return;
    }
    server->passOutputOn();
    // A server that ends while the box is up, leaving nothing served, takes
    // the box with it. Its end is looked at once, before the box, while it
    // is up or after it: the window waits for each look.
    std::optional<servicecheck::Problem> lost;
    bool endSeen = false;
    const auto lookAtTheEnd = [&] {
        endSeen = true;
        lost = servicecheck::checkStillServed(*server, page);
    };
    if (server->ended()) {
        lookAtTheEnd();
    }
    const QMetaObject::Connection withdraw =
        connect(server.get(), &LaunchedServer::finished, this, [&] {
            lookAtTheEnd();
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                box && lost) {
                box->reject();
            }
        });
    if (!lost) {
        zorvik::MessageBox::information(
            this, QStringLiteral("Сервис запущен!\nПриложение может быть закрыто!"));
    }
    disconnect(withdraw);
    if (!endSeen && server->ended()) {
        lookAtTheEnd();
    }
    if (lost) {
        zorvik::reportError(lost->line());
        undo_start(lost->forTeacher());
        return;
    }
    centralwidget->setEnabled(true);
}

void ExampleApp::undo_start(const QString& told)
{
    server.reset();
    QStringList notWritten;
    for (const std::optional<QString>& failed : {storeStopped(), blankPage()}) {
        if (failed) {
            notWritten << *failed;
        }
    }
    show_running(false);
    zorvik::MessageBox::warning(this, withNotWritten(told, notWritten));
    centralwidget->setEnabled(true);
}

void ExampleApp::show_running(bool running)
{
    ButtonStartTest->setEnabled(!running);
    ButtonStopTest->setEnabled(running);
    EditAssress->setEnabled(!running);
    ButtonSaveSddress->setEnabled(!running &&
                                  zorvik::codePointCount(address) > MinimumAddressLength);
}

void ExampleApp::refuse_start(const zorvik::FileFailure& failure)
{
    zorvik::MessageBox::warning(
        this,
        QStringLiteral("Сервис не запущен!\n%1\n%2").arg(failure.sentence(), TellAdministrator));
    centralwidget->setEnabled(true);
}

void ExampleApp::stop_server()
{
    if (!zorvik::askConfirmation(this, QStringLiteral("Остановить сервис?"))) {
        return;
    }
    QStringList notWritten;
    if (const std::optional<QString> failed = storeStopped()) {
        notWritten << *failed;
    }
    // Our own servers end on the signal, those of other accounts on the "0".
    redirectserver::stop();
    const std::optional<servicecheck::Problem> problem = servicecheck::checkStopped();
    if (problem && problem->kind == servicecheck::Problem::Kind::StillServed) {
        // Still served: the students keep what the window shows, running,
        // and the page was never touched.
        QStringList notRestored;
        if (const std::optional<QString> failed =
                writeOrTell(teacherpaths::Status, QStringLiteral("1"), MayOpenStopped)) {
            notRestored << *failed;
        }
        show_running(true);
        zorvik::reportError(problem->line());
        zorvik::MessageBox::warning(this, withNotWritten(problem->forTeacher(), notRestored));
        centralwidget->setEnabled(true);
        return;
    }
    if (const std::optional<QString> failed = blankPage()) {
        notWritten << *failed;
    }
    if (problem) {
        // Ours has ended, but another program holds the port: the window
        // stays, stopped, for the teacher to see to it.
        show_running(false);
        zorvik::reportError(problem->line());
        zorvik::MessageBox::warning(this, withNotWritten(problem->forTeacher(), notWritten));
        centralwidget->setEnabled(true);
        return;
    }
    // Ended, but not as the next console and the students will find it.
    zorvik::MessageBox::warning(
        this,
        notWritten.isEmpty()
            ? QStringLiteral("Приложение остановлено!\nПерезапустите повторно при необходимости!")
            : withNotWritten(QStringLiteral("Сервис остановлен, но не всё удалось записать."),
                             notWritten));
    zorvik::immediateExit();
}
