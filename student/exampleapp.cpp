#include "exampleapp.h"

#include "confirmation.h"
#include "diagnostics.h"
#include "onelinefile.h"
#include "probeandlaunch.h"
#include "processexit.h"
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

    const zorvik::FileResult<QString> storedAddress = zorvik::readOneLine(studentpaths::Setting);
    if (!storedAddress) {
        zorvik::failStartup(storedAddress.failure().line());
    }
    if (longEnough(storedAddress.value())) {
        // Ends the process here, before main could show the window.
        probe_and_launch(storedAddress.value(), CurlUnavailable::FailStartup);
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
    if (!zorvik::askConfirmation(this, QStringLiteral("Сохранить настройки?"))) {
        return;
    }
    // The central widget stays disabled: the probe below ends the program.
    zorvik::writeOneLine(studentpaths::Setting, address).reportFailure();
    probe_and_launch(address, CurlUnavailable::ShowErrorPicture);
}
