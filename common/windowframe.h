#pragma once

#include <QString>
#include <functional>

class QMainWindow;

namespace zorvik {

// The first steps of both main windows' constructors, in this order: build
// the form (its setupUi places and sizes the window first), set the window
// icon from img/logo.png of the data directory (a missing picture leaves it
// empty), pass the platform gate. Data files are read only after it.
void buildWindowFrame(QMainWindow* window, const std::function<void()>& setupUi,
                      const QString& dataDir);

} // namespace zorvik
