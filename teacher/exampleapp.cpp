#include "exampleapp.h"

#include "confirmation.h"
#include "diagnostics.h"
#include "messagebox.h"
#include "onelinefile.h"
#include "processexit.h"
#include "redirectpage.h"
#include "redirectserver.h"
#include "servicestate.h"
#include "teacherpaths.h"
#include "windowframe.h"

#include <QCoreApplication>

namespace {

// A typed or saved test address counts only when longer than this.
constexpr int MinimumAddressLength = 7;

QString readAtStartup(const QString& path)
{
    zorvik::FileFailure failure;
    const std::optional<QString> value = zorvik::readOneLine(path, &failure);
    if (!value) {
        zorvik::failStartup(failure.line());
    }
    return *value;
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

    const bool running = serviceRunning(readAtStartup(teacherpaths::Status));
    ButtonStartTest->setEnabled(!running);
    ButtonStopTest->setEnabled(running);
    EditAssress->setEnabled(!running);
    ButtonSaveSddress->setEnabled(false);

    connect(ButtonSaveSddress, &QPushButton::clicked, this, &ExampleApp::save_address);
    connect(EditAssress, &QLineEdit::textEdited, this, &ExampleApp::text_input);
    connect(ButtonStartTest, &QPushButton::clicked, this, &ExampleApp::start_server);
    connect(ButtonStopTest, &QPushButton::clicked, this, &ExampleApp::stop_server);
}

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
    zorvik::writeOneLine(teacherpaths::Address, address);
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
    zorvik::FileFailure failure;
    const std::optional<QString> savedAddress =
        zorvik::readOneLine(teacherpaths::Address, &failure);
    if (!savedAddress) {
        zorvik::reportError(failure.line());
        refuse_start(failure);
        return;
    }
    if (!zorvik::writeFileInPlace(teacherpaths::Page, redirectPage(*savedAddress), &failure)) {
        refuse_start(failure);
        return;
    }
    ButtonStartTest->setEnabled(false);
    ButtonStopTest->setEnabled(true);
    EditAssress->setEnabled(false);
    ButtonSaveSddress->setEnabled(false);
    redirectserver::start();
    zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("1"));
    zorvik::MessageBox::information(
        this, QStringLiteral("Сервис запущен!\nПриложение может быть закрыто!"));
    centralwidget->setEnabled(true);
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
    zorvik::writeOneLine(teacherpaths::Status, QStringLiteral("0"));
    zorvik::writeOneLine(teacherpaths::Page, QString());
    zorvik::MessageBox::warning(
        this, QStringLiteral("Приложение остановлено!\nПерезапустите повторно при необходимости!"));
    redirectserver::stop();
    zorvik::immediateExit();
}
