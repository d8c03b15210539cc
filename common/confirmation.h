#pragma once

#include <QString>

class QMainWindow;

namespace zorvik {

// Asks the question before an action. The central widget is disabled while
// the box is open; on Yes it stays disabled (the action enables it again when
// it is done, or ends the program), on any other answer it is enabled again.
bool askConfirmation(QMainWindow* window, const QString& question);

} // namespace zorvik
