#include "confirmedsave.h"

#include "confirmation.h"
#include "messagebox.h"
#include "onelinefile.h"

#include <QMainWindow>

namespace zorvik {

SaveOutcome saveConfirmed(QMainWindow* window, const QString& question, const QString& path,
                          const QString& value, const QString& told)
{
    if (!askConfirmation(window, question)) {
        return SaveOutcome::Declined;
    }
    const FileResult<> written = writeOneLine(path, value);
    if (written) {
        return SaveOutcome::Saved;
    }
    written.reportFailure();
    MessageBox::warning(window, told.arg(written.failure().sentence()));
    return SaveOutcome::NotSaved;
}

} // namespace zorvik
