#include "probeandlaunch.h"

#include "detachedlaunch.h"
#include "diagnostics.h"
#include "processexit.h"
#include "studentpaths.h"

#include <QProcess>
#include <QStringList>

namespace {

// The port of the teacher's redirect service.
const QString ServicePort = QStringLiteral("8000");
// The browser's application window, 1280 x 800 pixels.
const QString BrowserWindowSize = QStringLiteral("1280,800");
// The resolution at which the viewer shows the error picture.
const QString ViewerResolution = QStringLiteral("128");

// Waiting for curl has no time limit: how long a failed probe lasts is
// curl's and the network's matter alone.
constexpr int NoTimeLimit = -1;

enum class ProbeOutcome { Reachable, Unreachable, CurlNotStarted };

ProbeOutcome probe(const QString& address, QString* startError)
{
    QProcess curl;
    curl.setProgram(QStringLiteral("curl"));
    // "--" ends curl's options: an address that begins with a hyphen is still
    // the target.
    curl.setArguments({QStringLiteral("--"), probeTarget(address)});
    curl.setStandardInputFile(QProcess::nullDevice());
    curl.setStandardOutputFile(QProcess::nullDevice());
    curl.setStandardErrorFile(QProcess::nullDevice());
    curl.start();
    if (!curl.waitForStarted(NoTimeLimit)) {
        *startError = curl.errorString();
        return ProbeOutcome::CurlNotStarted;
    }
    curl.waitForFinished(NoTimeLimit);
    const bool answered = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    return answered ? ProbeOutcome::Reachable : ProbeOutcome::Unreachable;
}

} // namespace

QString probeTarget(const QString& address)
{
    return address + QLatin1Char(':') + ServicePort;
}

QString pageAddress(const QString& address)
{
    return QStringLiteral("http://") + address + QLatin1Char(':') + ServicePort + QLatin1Char('/');
}

void probe_and_launch(const QString& address, CurlUnavailable whenCurlUnavailable)
{
    QString startError;
    const ProbeOutcome outcome = probe(address, &startError);
    if (outcome == ProbeOutcome::CurlNotStarted) {
        const QString line = QStringLiteral("cannot start curl: %1").arg(startError);
        if (whenCurlUnavailable == CurlUnavailable::FailStartup) {
            zorvik::failStartup(line);
        }
        zorvik::reportError(line);
    }
    if (outcome == ProbeOutcome::Reachable) {
        zorvik::launchDetached(QStringLiteral("chromium"),
                               {QStringLiteral("--app=") + pageAddress(address),
                                QStringLiteral("--window-size=") + BrowserWindowSize});
    } else {
        zorvik::launchDetached(QStringLiteral("mupdf"), {QStringLiteral("-r"), ViewerResolution,
                                                         studentpaths::ErrorPicture});
    }
    zorvik::immediateExit();
}
