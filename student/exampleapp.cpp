#include "exampleapp.h"

#include "confirmedsave.h"
#include "diagnostics.h"
#include "probeandlaunch.h"
#include "processexit.h"
#include "programentry.h"
#include "studentpaths.h"
#include "windowframe.h"

namespace {

// A stored or typed teacher address counts only when longer than this, in
// code points: shorter text cannot be a usable IP address.
constexpr int MinimumAddressLength = 5;

bool longEnough(const QString& text)
{
    return zorvik::codePointCount(text) > MinimumAddressLength;
}

} // namespace

ExampleApp::ExampleApp()
{
    zorvik::buildWindowFrame(
        this, [this] { setupUi(this); }, studentpaths::DataDir);

    const QString storedAddress = zorvik::readAtStartup(this, studentpaths::Setting);
    if (longEnough(storedAddress)) {
        // Ends the process here, before main could show the window.
        probe_and_launch(storedAddress, CurlUnavailable::FailStartup);
    }

    EditIpAddress->setFocus();
    BtnStartTest->setEnabled(false);
    connect(EditIpAddress, &QLineEdit::textEdited, this, &ExampleApp::text_input);
    connect(BtnStartTest, &QPushButton::clicked, this, &ExampleApp::save_address);
}

void ExampleApp::text_input(const QString& text)
{
    BtnStartTest->setEnabled(longEnough(text));
    address = text;
}

void ExampleApp::save_address()
{
    // The central widget stays disabled: the probe below ends the program.
    // A failed write is told, and the probe goes on with the typed address
    // all the same.
    if (zorvik::saveConfirmed(
            this, QStringLiteral("Сохранить настройки?"), studentpaths::Setting, address,
            QStringLiteral("%1\nАдрес не сохранён для следующего запуска.\n"
                           "Сообщите администратору.")) != zorvik::SaveOutcome::Declined) {
        probe_and_launch(address, CurlUnavailable::ShowErrorPicture);
    }
}
