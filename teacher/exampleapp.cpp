#include "exampleapp.h"

#include "confirmation.h"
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
#include <QFile>
#include <unistd.h>

namespace {

// A typed or saved test address counts only when longer than this.
constexpr int MinimumAddressLength = 7;
// Far more than the redirect page ever holds.
constexpr qint64 MaxPageSize = qint64{1024} * 1024;

// The page as the server has it now, to be put back should Stop fail.
QByteArray pageAsItIs()
{
    const zorvik::FileResult<std::unique_ptr<QFile>> page =
        zorvik::openDataFile(teacherpaths::Page);
    return page ? page.value()->read(MaxPageSize) : QByteArray();
}

// What the teacher must do about a file that could not be read or written.
const QString TellAdministrator = QStringLiteral("Сообщите администратору.");

// Said where `status` may not hold "0" after a Stop or a failed Start.
const QString MayOpenRunning =
    QStringLiteral("Следующий запуск консоли может показать сервис запущенным.");

// The writes that leave the service stopped: "0" in `status`, the blank
// page; what could not be written, each in a line for the teacher, and a
// line each on standard error.
QStringList writeStopped()
{
    QStringList notWritten;
    const zorvik::FileResult<> status =
        zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("0"));
    if (!status) {
        status.reportFailure();
        notWritten << status.failure().sentence() + QLatin1Char('\n') + MayOpenRunning;
    }
    const zorvik::FileResult<> page = zorvik::writeOneLine(teacherpaths::Page, QString());
    if (!page) {
        page.reportFailure();
        notWritten << page.failure().sentence() + QLatin1Char('\n') +
                          QStringLiteral("Страница перенаправления не очищена.");
    }
    return notWritten;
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
    if (!zorvik::askConfirmation(this, QStringLiteral("Сохранить адрес?"))) {
        return;
    }
    // The label shows what the next Start will read: the last saved address.
    if (const zorvik::FileResult<> written = zorvik::writeOneLine(teacherpaths::Address, address);
        !written) {
        written.reportFailure();
        zorvik::MessageBox::warning(this,
                                    QStringLiteral("Адрес не сохранён!\n%1\n%2")
                                        .arg(written.failure().sentence(), TellAdministrator));
        centralwidget->setEnabled(true);
        return;
    }
    LabelNowAddress->setText(address);
    EditAssress->clear();
    ButtonSaveSddress->setEnabled(false);
    ButtonStartTest->setEnabled(true);
    ButtonStopTest->setEnabled(false);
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
    show_running(true);
    server = std::make_unique<LaunchedServer>();
    server->start();
    // A "1" that did not reach the disk: the next console would not know
    // that the service runs, and could not stop it.
    if (const zorvik::FileResult<> written =
            zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("1"));
        !written) {
        written.reportFailure();
        server->end();
        server.reset();
        undo_start(QStringLiteral("Сервис не запущен!\n%1\n%2")
                       .arg(written.failure().sentence(), TellAdministrator));
        return;
    }
    // Told only what the students get: the page, on port 8000.
    if (const std::optional<servicecheck::Problem> problem =
            servicecheck::checkStarted(*server, page)) {
        zorvik::reportError(problem->line());
        undo_start(problem->forTeacher());
        return;
    }
    server->passOutputOn();
    // A server that ends while the box is up, leaving nothing served, takes
    // the box with it.
    std::optional<servicecheck::Problem> lost;
    if (server->ended()) {
        lost = servicecheck::checkStillServed(*server, page);
    }
    const QMetaObject::Connection withdraw =
        connect(server.get(), &LaunchedServer::finished, this, [&] {
            lost = servicecheck::checkStillServed(*server, page);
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
    if (!lost && server->ended()) {
        lost = servicecheck::checkStillServed(*server, page);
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
    const QStringList notWritten = writeStopped();
    show_running(false);
    zorvik::MessageBox::warning(
        this, notWritten.isEmpty()
                  ? told
                  : QStringList({told, notWritten.join(QLatin1Char('\n')), TellAdministrator})
                        .join(QLatin1Char('\n')));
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
    const QByteArray servedPage = pageAsItIs();
    const QStringList notWritten = writeStopped();
    // Our own servers end on the signal, those of other accounts on the "0".
    redirectserver::stop();
    if (const std::optional<servicecheck::Problem> problem = servicecheck::checkStopped()) {
        // Still served: the students keep what the window shows, running.
        zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("1")).reportFailure();
        write_page_back(servedPage);
        show_running(true);
        zorvik::reportError(problem->line());
        zorvik::MessageBox::warning(this, problem->forTeacher());
        centralwidget->setEnabled(true);
        return;
    }
    // Ended, but not as the next console and the students will find it.
    zorvik::MessageBox::warning(
        this,
        notWritten.isEmpty()
            ? QStringLiteral("Приложение остановлено!\nПерезапустите повторно при необходимости!")
            : QStringList({QStringLiteral("Сервис остановлен, но не всё удалось записать."),
                           notWritten.join(QLatin1Char('\n')), TellAdministrator})
                  .join(QLatin1Char('\n')));
    zorvik::immediateExit();
}

void ExampleApp::write_page_back(const QByteArray& servedPage)
{
    const zorvik::FileResult<QString> savedAddress = zorvik::readOneLine(teacherpaths::Address);
    savedAddress.reportFailure();
    zorvik::writeFileInPlace(teacherpaths::Page,
                             savedAddress ? redirectPage(savedAddress.value()) : servedPage)
        .reportFailure();
}
