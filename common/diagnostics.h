#pragma once

#include <QString>

namespace zorvik {

// Writes one line to standard error, prefixed with the program's name:
// the only way the programs report what the user does not need to see.
void reportError(const QString& line);

// The number of Unicode code points of a text: the length bounds of the
// address fields count characters, not UTF-16 units.
int codePointCount(const QString& text);

} // namespace zorvik
