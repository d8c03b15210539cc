/*
 * Asks a yes/no question with the window's central widget disabled, and re-enables that widget
 * unless the answer is Yes.
 */
#include "confirmation.h"

#include "messagebox.h"

#include <QMainWindow>

namespace zorvik {

bool askConfirmation(QMainWindow* window, const QString& question)
{
    QWidget* central = window->centralWidget();
    central->setEnabled(false);
    if (MessageBox::question(window, question) == QMessageBox::Yes) {
        return true;
    }
    // Anything but Yes lands here, NoButton included.
    central->setEnabled(true);
    return false;
}

} // namespace zorvik
