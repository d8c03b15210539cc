// Prints what the student launcher reads from a setting file, so that the
// maintainer scripts' rule can be checked against it: the value's length in
// code points, a line feed, then the value in UTF-8; or "unreadable" when the
// launcher's one-line read fails.
#include "diagnostics.h"
#include "onelinefile.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: launcher_value FILE\n", stderr);
        return 2;
    }
    const zorvik::FileResult<QString> value = zorvik::readOneLine(QString::fromLocal8Bit(argv[1]));
    if (!value) {
        std::puts("unreadable");
        return 0;
    }
    const QByteArray utf8 = value.value().toUtf8();
    std::printf("%d\n", zorvik::codePointCount(value.value()));
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    return 0;
}
