#include "detachedlaunch.h"

#include "diagnostics.h"
#include "programentry.h"

#include <QProcess>

namespace zorvik {

void launchDetached(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (glIntegrationTurnedOff()) {
        // Launched programs get the environment the user started us with.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_XCB_GL_INTEGRATION"));
        process.setProcessEnvironment(environment);
    }
    if (!process.startDetached()) {
        reportError(QStringLiteral("cannot start %1: %2").arg(program, process.errorString()));
    }
}

} // namespace zorvik
