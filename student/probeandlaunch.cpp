#include "probeandlaunch.h"

#include "detachedlaunch.h"
#include "diagnostics.h"
#include "processexit.h"
#include "serviceport.h"
#include "studentpaths.h"

#include <QStringList>
#include <cerrno>
#include <cstring>

namespace {

// The browser's application window, 1280 x 800 pixels.
const QString BrowserWindowSize = QStringLiteral("1280,800");
// The resolution at which the viewer shows the error picture.
const QString ViewerResolution = QStringLiteral("128");

// ":8000", as both curl's target and the page address end.
QString portSuffix()
{
    return QLatin1Char(':') + QString::number(zorvik::ServicePort);
}

// Why curl could not be started, for the student's box.
QString launchFailureInPlainWords(int error)
{
    switch (error) {
    case ENOENT:
        return QStringLiteral("программа не установлена");
    case EACCES:
        return QStringLiteral("нет прав на её запуск");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace

QString probeTarget(const QString& address)
{
    return address + portSuffix();
}

QString pageAddress(const QString& address)
{
    return QStringLiteral("http://") + address + portSuffix() + QLatin1Char('/');
}

void probe_and_launch(const QString& address, CurlUnavailable whenCurlUnavailable)
{
    // Waiting for curl has no time limit: how long a failed probe lasts is
    // curl's and the network's matter alone. "--" ends curl's options: an
    // address that begins with a hyphen is still the target.
    const QString curl = QStringLiteral("curl");
    int startError = 0;
    const zorvik::RunOutcome outcome =
        zorvik::runToEnd(curl, {QStringLiteral("--"), probeTarget(address)}, &startError);
    if (outcome == zorvik::RunOutcome::NotStarted) {
        const QString line = QStringLiteral("cannot start curl: %1")
                                 .arg(zorvik::launchFailureCause(curl, startError));
        if (whenCurlUnavailable == CurlUnavailable::FailStartup) {
            zorvik::failStartup(nullptr, line,
                                QStringLiteral("Не удалось запустить программу curl, которая "
                                               "проверяет связь с компьютером учителя: %1.")
                                    .arg(launchFailureInPlainWords(startError)));
        }
        zorvik::reportError(line);
    }
    if (outcome == zorvik::RunOutcome::Succeeded) {
        zorvik::launchDetached(QStringLiteral("chromium"),
                               {QStringLiteral("--app=") + pageAddress(address),
                                QStringLiteral("--window-size=") + BrowserWindowSize});
    } else {
        zorvik::launchDetached(QStringLiteral("mupdf"), {QStringLiteral("-r"), ViewerResolution,
                                                         studentpaths::ErrorPicture});
    }
    zorvik::immediateExit();
}
