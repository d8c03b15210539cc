// libFuzzer target: the one-line reader on any file content, checked against
// what the one-line file format says the value is; that value padded with
// line feeds, as a killed write leaves it, and the write of that value, read
// back unchanged.

#include "onelinefile.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTextCodec>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The file every input is written to, in a directory of its own under
// $TMPDIR, removed when the run ends.
struct ScratchFile
{
    std::string directory;
    std::string path;

    ScratchFile()
    {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/fuzz-onelinefile-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "fuzz_onelinefile: cannot create a directory from %s: %s\n",
                         pattern.c_str(), std::strerror(errno));
            std::exit(1);
        }
        directory = pattern;
        path = directory + "/value";
    }

    ~ScratchFile()
    {
        ::unlink(path.c_str());
        ::rmdir(directory.c_str());
    }
};

const ScratchFile& scratch()
{
    static const ScratchFile file;
    return file;
}

// The interesting bytes are invisible or unprintable: shown as \xNN.
std::string escaped(const QByteArray& bytes)
{
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        text += byte >= 0x20 && byte < 0x7f && byte != '\\' ? std::string(1, c) : hex;
    }
    return text;
}

// Inputs longer than this are shown cut, the rest is in the saved artifact.
constexpr int kShownInputBytes = 64;

void fail(const char* what, const QByteArray& content, const QString& detail = QString())
{
    std::fprintf(stderr, "fuzz_onelinefile: %s: input of %d bytes \"%s\": %s\n", what,
                 content.size(), escaped(content.left(kShownInputBytes)).c_str(),
                 escaped(detail.toUtf8()).c_str());
    std::abort();
}

void writeRaw(const std::string& path, const QByteArray& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "fuzz_onelinefile: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::exit(1);
    }
    const char* data = content.constData();
    std::size_t left = static_cast<std::size_t>(content.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            std::fprintf(stderr, "fuzz_onelinefile: cannot write %s: %s\n", path.c_str(),
                         std::strerror(errno));
            std::exit(1);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

// Well-formed UTF-8 as RFC 3629 defines it: shortest forms only, no
// surrogates, nothing above U+10FFFF. Written here so that the reader is
// checked against the rule, not against the decoder it uses.
bool isWellFormedUtf8(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p++;
        int continuations = 0;
        std::uint32_t code = 0;
        std::uint32_t smallest = 0;
        if (lead < 0x80) {
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            continuations = 1, code = lead & 0x1f, smallest = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            continuations = 2, code = lead & 0x0f, smallest = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            continuations = 3, code = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        for (int i = 0; i < continuations; ++i) {
            if (p == end || (*p & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (*p++ & 0x3f);
        }
        if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
    }
    return true;
}

// The bytes of the first line, up to its line end (LF or CR).
QByteArray firstLine(const QByteArray& content)
{
    int end = 0;
    while (end < content.size() && content.at(end) != '\n' && content.at(end) != '\r') {
        ++end;
    }
    return content.left(end);
}

// The value the format gives a readable file: its first line, after one
// leading byte-order mark, with the white space around it removed.
QString expectedValue(const QByteArray& content)
{
    QByteArray text = content;
    if (text.startsWith("\xef\xbb\xbf")) {
        text.remove(0, 3);
    }
    const QByteArray line = firstLine(text);
    // Decoded as it is: QString::fromUtf8 would drop a second mark too.
    QTextCodec::ConverterState keepMarks(QTextCodec::IgnoreHeader);
    return QTextCodec::codecForName("UTF-8")
        ->toUnicode(line.constData(), line.size(), &keepMarks)
        .trimmed();
}

// The text without white space or zero-width no-break spaces (U+FEFF, the
// byte-order mark's character) at its ends.
QString trimmedOfMarks(QString text)
{
    const auto removable = [](QChar c) { return c.isSpace() || c == QChar::ByteOrderMark; };
    while (!text.isEmpty() && removable(text.front())) {
        text.remove(0, 1);
    }
    while (!text.isEmpty() && removable(text.back())) {
        text.chop(1);
    }
    return text;
}

QByteArray contentOf(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::string& path = scratch().path;
    const QString valuePath = QString::fromStdString(path);
    writeRaw(path, content);

    const zorvik::FileResult<QString> read = zorvik::readOneLine(valuePath);
    const bool readable = !firstLine(content).contains('\0') && isWellFormedUtf8(content);
    if (!read) {
        const QString error = read.failure().line();
        if (readable) {
            fail("a well-formed text file was refused", content, error);
        }
        if (error.isEmpty() || !error.contains(valuePath) || error.contains(QLatin1Char('\n'))) {
            fail("the failure is not one line naming the file", content, error);
        }
        return 0;
    }
    const QString& value = read.value();
    if (!readable) {
        fail("a file with a NUL in its first line or malformed UTF-8 was read", content, value);
    }
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))) {
        fail("the value holds a line end", content, value);
    }
    if (value.contains(QChar(0))) {
        fail("the value holds a NUL", content, value);
    }
    if (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace())) {
        fail("the value has white space around it", content, value);
    }
    // A U+FEFF left at the start of the value would be taken for a byte-order
    // mark once written; the reader may drop it with the white space. The
    // round trip below is what must hold either way.
    const QString expected = expectedValue(content);
    if (value != expected && value != trimmedOfMarks(expected)) {
        fail("the value is not the trimmed first line", content,
             value + QStringLiteral(" | instead of | ") + expected);
    }

    // What a write of the value over this content leaves when it is killed
    // between the padded write and the cut reads as the value too.
    QByteArray padded = value.toUtf8() + '\n';
    if (padded.size() < content.size()) {
        padded.append(content.size() - padded.size(), '\n');
    }
    writeRaw(path, padded);
    if (const zorvik::FileResult<QString> cut = zorvik::readOneLine(valuePath);
        !cut || cut.value() != value) {
        fail("the value padded with line feeds did not read as the value", content,
             cut ? cut.value() : cut.failure().line());
    }
    writeRaw(path, content);

    if (const zorvik::FileResult<> written = zorvik::writeOneLine(valuePath, value); !written) {
        fail("the write failed", content, written.failure().line());
    }
    if (contentOf(path) != value.toUtf8() + '\n') {
        fail("the write did not leave the value and one line feed", content, value);
    }
    const zorvik::FileResult<QString> reread = zorvik::readOneLine(valuePath);
    if (!reread || reread.value() != value) {
        fail("the value written did not read back the same", content,
             value + QStringLiteral(" | then | ") +
                 (reread ? reread.value() : reread.failure().line()));
    }
    return 0;
}
