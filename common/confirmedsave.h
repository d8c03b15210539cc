#pragma once

#include <QString>

class QMainWindow;

namespace zorvik {

enum class SaveOutcome {
    Declined, // any answer but Yes: nothing written, the window enabled again
    Saved,    // written
    NotSaved, // the write failed: its line on standard error, the box shown
};

// A Save as both programs' windows do it: asks `question`, and on Yes writes
// `value` as the one line of the file at `path`. A failed write keeps what
// the file held and is told in a warning box: `told` with its %1 replaced
// by the failure's sentence. On Yes the central widget stays disabled, for
// the caller to enable again or to end the program.
SaveOutcome saveConfirmed(QMainWindow* window, const QString& question, const QString& path,
                          const QString& value, const QString& told);

} // namespace zorvik
