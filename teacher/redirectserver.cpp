#include "redirectserver.h"

#include "detachedlaunch.h"
#include "processtermination.h"
#include "teacherpaths.h"

namespace redirectserver {

QStringList arguments()
{
    return {QStringLiteral("--status-file"), teacherpaths::Status,
            teacherpaths::DataDir + QLatin1Char('/'), QString::number(Port)};
}

void start()
{
    zorvik::launchDetached(Program, arguments());
}

void stop()
{
    terminateProcessesNamed(Program);
}

} // namespace redirectserver
