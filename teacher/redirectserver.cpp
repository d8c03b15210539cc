/*
 * Builds the server's command line and starts or ends the server; both go by the program name
 * alone, and no pid is kept here.
 */
#include "redirectserver.h"

#include "detachedlaunch.h"
#include "processtermination.h"
#include "serviceport.h"
#include "teacherpaths.h"

namespace redirectserver {

QStringList arguments()
{
    return {QStringLiteral("--status-file"), teacherpaths::Status,
            teacherpaths::DataDir + QLatin1Char('/'), QString::number(zorvik::ServicePort)};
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
