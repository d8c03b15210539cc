#include "redirectserver.h"

#include "detachedlaunch.h"
#include "processtermination.h"
#include "serviceport.h"
#include "teacherpaths.h"

namespace redirectserver {

void start()
{
    zorvik::launchDetached(
        Program, {teacherpaths::DataDir + QLatin1Char('/'), QString::number(zorvik::ServicePort)});
}

void stop()
{
    terminateProcessesNamed(Program);
}

} // namespace redirectserver
