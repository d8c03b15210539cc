#include "servicerestore.h"

#include "diagnostics.h"
#include "onelinefile.h"
#include "platformgate.h"
#include "redirectserver.h"
#include "serviceport.h"
#include "servicestate.h"
#include "teacherpaths.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>
#include <optional>
#include <unistd.h>

namespace {

// The page is read in chunks only up to its first character that is not
// blank: a page of any size is decided without holding it, a normal one by
// its first chunk.
constexpr qint64 PageChunkSize = 4096;
// A server on this PC accepts or refuses at once; only a stuck one makes
// the check wait, and a login must not wait long for it.
constexpr int ConnectTimeoutMs = 2000;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether the page holds anything but white space (Stop leaves one line
// feed, the package installs it empty); nothing when it cannot be read.
std::optional<bool> pageHasContent(const QString& path)
{
    const zorvik::FileResult<std::unique_ptr<QFile>> opened = zorvik::openDataFile(path);
    if (!opened) {
        opened.reportFailure();
        return std::nullopt;
    }
    QFile& page = *opened.value();
    auto fail = [&] {
        zorvik::reportError(QStringLiteral("cannot read %1: %2").arg(path, page.errorString()));
        return std::nullopt;
    };
    for (;;) {
        const QByteArray chunk = page.read(PageChunkSize);
        if (chunk.isEmpty()) {
            if (page.error() != QFileDevice::NoError) {
                return fail();
            }
            return false;
        }
        if (!std::all_of(chunk.cbegin(), chunk.cend(), isBlank)) {
            return true;
        }
    }
}

// Whether anything on this PC accepts a connection on the service port: no
// window waits for the answer, so the look may block.
bool portAnswers()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), zorvik::ServicePort);
    return socket.waitForConnected(ConnectTimeoutMs);
}

} // namespace

RestoreOutcome restoreService()
{
    // Without a console to stop it, a server started here would run until
    // someone ends it by hand.
    if (!zorvik::platformMarkerExists()) {
        zorvik::reportError(QStringLiteral("not Astra Linux SE (%1 is missing): the service is "
                                           "not restored")
                                .arg(QLatin1String(zorvik::PlatformMarker)));
        return RestoreOutcome::WrongPlatform;
    }

    const zorvik::FileResult<QString> state = zorvik::readOneLine(teacherpaths::Status);
    if (!state) {
        state.reportFailure();
        return RestoreOutcome::Failed;
    }
    if (!serviceRunning(state.value())) {
        return RestoreOutcome::ServiceStopped;
    }

    const std::optional<bool> content = pageHasContent(teacherpaths::Page);
    if (!content) {
        return RestoreOutcome::Failed;
    }
    if (!*content) {
        return RestoreOutcome::PageBlank;
    }

    if (portAnswers()) {
        return RestoreOutcome::PortServed;
    }
    redirectserver::start();
    return RestoreOutcome::Started;
}
