#include "servicerestore.h"

#include <QCoreApplication>

// zorvik-restore: run at every desktop login on the teacher PC by its
// autostart entry. No window: a core application only.
int main(int argc, char* argv[])
{
    const QCoreApplication application(argc, argv);
    return restoreService() == RestoreOutcome::Failed ? 1 : 0;
}
