#include "programentry.h"

#include "diagnostics.h"
#include "onelinefile.h"
#include "processexit.h"

#include <QByteArray>
#include <QStringList>
#include <cstdio>
#include <unistd.h>

namespace zorvik {

namespace {

QtMessageHandler previousHandler = nullptr;
// What Qt's platform layer said while it started; shown only if it fails,
// or passed on once the application object exists.
QList<std::pair<QtMsgType, QString>> heldPlatformMessages;
bool glIntegrationChosenHere = false;

void startupMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message)
{
    if (type == QtFatalMsg) {
        // Qt aborts (and dumps core) when no platform plugin starts; in
        // practice that means the X display cannot be opened.
        const QString cause =
            heldPlatformMessages.isEmpty() ? message : heldPlatformMessages.first().second;
        const QByteArray display = qgetenv("DISPLAY");
        if (display.isEmpty() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            reportError(QStringLiteral("cannot open the X display: DISPLAY is not set"));
        } else {
            reportError(QStringLiteral("cannot open the X display \"%1\": %2")
                            .arg(QString::fromLocal8Bit(display),
                                 cause.section(QLatin1Char('\n'), 0, 0).trimmed()));
        }
        ::_exit(1);
    }
    if (context.category && qstrncmp(context.category, "qt.qpa", 6) == 0) {
        heldPlatformMessages.append({type, message});
        return;
    }
    previousHandler(type, context, message);
}

} // namespace

void prepareApplication()
{
    // A widgets program draws no OpenGL: without the GLX integration Qt starts
    // in about a third of the time and memory.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        glIntegrationChosenHere = true;
    }
    previousHandler = qInstallMessageHandler(startupMessageHandler);
}

void applicationCreated()
{
    qInstallMessageHandler(previousHandler);
    for (const auto& [type, message] : qAsConst(heldPlatformMessages)) {
        const QMessageLogContext context;
        previousHandler(type, context, message);
    }
    heldPlatformMessages.clear();
}

QString readAtStartup(QWidget* window, const QString& path)
{
    FileResult<QString> value = readOneLine(path);
    if (!value) {
        failStartup(window, value.failure());
    }
    return std::move(value).value();
}

void failStartup(QWidget* window, const FileFailure& failure)
{
    failStartup(window, failure.line(), failure.sentence());
}

bool glIntegrationTurnedOff()
{
    return glIntegrationChosenHere;
}

} // namespace zorvik
