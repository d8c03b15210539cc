/*
 * Ends in the platform gate, so the form and the icon are already in place when its warning
 * appears.
 */
#include "windowframe.h"

#include "platformgate.h"

#include <QIcon>
#include <QMainWindow>

namespace zorvik {

void buildWindowFrame(QMainWindow* window, const std::function<void()>& setupUi,
                      const QString& dataDir)
{
    setupUi();
    window->setWindowIcon(QIcon(dataDir + QStringLiteral("/img/logo.png")));
    passPlatformGate(window);
}

} // namespace zorvik
