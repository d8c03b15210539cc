#include "detachedlaunch.h"

#include "diagnostics.h"

#include <QProcess>

namespace zorvik {

void launchDetached(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        reportError(QStringLiteral("cannot start %1: %2").arg(program, process.errorString()));
    }
}

} // namespace zorvik
