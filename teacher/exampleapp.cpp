#include "exampleapp.h"

#include "confirmation.h"
#include "diagnostics.h"
#include "launchedserver.h"
#include "messagebox.h"
#include "onelinefile.h"
#include "processexit.h"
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

QString readAtStartup(const QString& path)
{
    const zorvik::FileResult<QString> value = zorvik::readOneLine(path);
    if (!value) {
        zorvik::failStartup(value.failure().line());
    }
    return value.value();
}

} // namespace

ExampleApp::ExampleApp()
{
    zorvik::buildWindowFrame(
        this, [this] { setupUi(this); }, teacherpaths::DataDir);

    const QString savedAddress = readAtStartup(teacherpaths::Address);
    LabelNowAddress->setText(zorvik::codePointCount(savedAddress) > MinimumAddressLength
                                 ? savedAddress
                                 : QCoreApplication::translate("MainWindow", "Адрес не задан..."));

    show_running(serviceRunning(readAtStartup(teacherpaths::Status)));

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
    zorvik::writeOneLine(teacherpaths::Address, address).reportFailure();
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
    zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("1")).reportFailure();
    // Told only what the students get: the page, on port 8000.
    if (const std::optional<servicecheck::Problem> problem =
            servicecheck::checkStarted(*server, page)) {
        undo_start(*problem);
        return;
    }
    server->passOutputOn();
    // A server that ends while the box is up takes the box with it.
    const QMetaObject::Connection withdraw =
        connect(server.get(), &LaunchedServer::finished, this, [] {
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                box->reject();
            }
        });
    zorvik::MessageBox::information(
        this, QStringLiteral("Сервис запущен!\nПриложение может быть закрыто!"));
    disconnect(withdraw);
    if (server->ended()) {
        undo_start(servicecheck::serverEnded(*server));
        return;
    }
    centralwidget->setEnabled(true);
}

void ExampleApp::undo_start(const servicecheck::Problem& problem)
{
    server.reset();
    zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("0"));
    zorvik::writeOneLine(teacherpaths::Page, QString());
    show_running(false);
    zorvik::reportError(problem.line());
    zorvik::MessageBox::warning(this, problem.forTeacher());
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
    const QString action = failure.access == zorvik::FileFailure::Access::Read
                               ? QStringLiteral("прочитать")
                               : QStringLiteral("записать");
    zorvik::MessageBox::warning(this,
                                QStringLiteral("Сервис не запущен!\nНе удалось %1 файл %2: %3.\n"
                                               "Сообщите об этом администратору.")
                                    .arg(action, failure.path, failure.plainReason()));
    centralwidget->setEnabled(true);
}

void ExampleApp::stop_server()
{
    if (!zorvik::askConfirmation(this, QStringLiteral("Остановить сервис?"))) {
        return;
    }
    const QByteArray servedPage = pageAsItIs();
    zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("0")).reportFailure();
    zorvik::writeOneLine(teacherpaths::Page, QString()).reportFailure();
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
    zorvik::MessageBox::warning(
        this, QStringLiteral("Приложение остановлено!\nПерезапустите повторно при необходимости!"));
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
