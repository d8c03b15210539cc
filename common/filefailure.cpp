/*
 * Turns a filled-in failure record into text for two readers: an English line for standard error
 * and Russian wording for a box. line() words the cause itself and takes system errors from
 * strerror(), while sentence() wraps plainReason(), which in turn builds on causeInPlainWords().
 * Both routes append a note when putting the old content back failed. Nothing here reads the
 * global errno, so the record must already hold the error numbers.
 */
#include "filefailure.h"

#include <cerrno>
#include <cstring>

namespace zorvik {

namespace {

QString systemText(int error)
{
    // strerror() gives bytes in the locale's encoding, hence the local 8-bit conversion.
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString FileFailure::line() const
{
    QString why;
    switch (cause) {
    case Cause::NotUtf8:
        why = QStringLiteral("not valid UTF-8 text");
        break;
    case Cause::NulInFirstLine:
        why = QStringLiteral("the first line holds a NUL byte");
        break;
    case Cause::NotRegularFile:
        why = QStringLiteral("not a regular file (a FIFO, a socket or a device)");
        break;
    case Cause::System:
        // With call "write" and ENOSPC this gives "write failed: No space left on device"; with an
        // empty call only the system's text remains.
        why = call.isEmpty() ? systemText(error)
                             : QStringLiteral("%1 failed: %2").arg(call, systemText(error));
        break;
    }
    if (restoreError != 0) {
        why += QStringLiteral("; the old content could not be put back: %1")
                   .arg(systemText(restoreError));
    }
    // The three-argument arg() fills all places in one pass, so a "%1" or "%3" inside the path
    // stays as it is. Chained arg() calls would replace it.
    return QStringLiteral("cannot %1 %2: %3")
        .arg(access == Access::Read ? QStringLiteral("read") : QStringLiteral("write"), path, why);
}

QString FileFailure::plainReason() const
{
    QString reason = causeInPlainWords();
    if (restoreError != 0) {
        return reason + QStringLiteral("; прежнее содержимое файла вернуть не удалось");
    }
    return reason;
}

QString FileFailure::sentence() const
{
    // The full stop is added here, so the reasons must not end with one, and they start in lower
    // case because they follow a colon.
    return QStringLiteral("Не удалось %1 файл %2: %3.")
        .arg(access == Access::Read ? QStringLiteral("прочитать") : QStringLiteral("записать"),
             path, plainReason());
}

QString FileFailure::causeInPlainWords() const
{
    switch (cause) {
    case Cause::NotUtf8:
        return QStringLiteral("файл записан не в кодировке UTF-8");
    case Cause::NulInFirstLine:
        return QStringLiteral("в первой строке файла есть нулевой байт");
    case Cause::NotRegularFile:
        return QStringLiteral("на месте файла находится канал или устройство, а не обычный файл");
    case Cause::System:
        // Only a system error goes on to the errno table; the other causes have returned, and
        // their error number is not looked at.
        break;
    }
    const bool reading = access == Access::Read;
    switch (error) {
    case EACCES:
    case EPERM:
        return reading ? QStringLiteral("нет прав на чтение файла")
                       : QStringLiteral("нет прав на запись в файл");
    case EISDIR:
        return QStringLiteral("на месте файла находится папка");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("на диске нет свободного места");
    case EROFS:
        return QStringLiteral("файловая система доступна только для чтения");
    case ENOENT:
        // A write creates a missing file: only its directory can be missing.
        return reading ? QStringLiteral("файл не найден")
                       : QStringLiteral("папки, в которой должен быть файл, нет");
    // Some part of the path before the last is not a directory, which reads the same for reading
    // and writing.
    case ENOTDIR:
        return QStringLiteral("папки, в которой должен быть файл, нет");
    case EIO:
        return QStringLiteral("диск не отвечает или повреждён");
    case EFBIG:
        return QStringLiteral("файл слишком большой");
    case ETXTBSY:
    case EBUSY:
        return QStringLiteral("файл занят другой программой");
    case ELOOP:
    case ENAMETOOLONG:
        return QStringLiteral("путь к файлу неверен");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("открыто слишком много файлов");
    default:
        // The box is read in Russian; the system's own words go to the line
        // on standard error.
        return QStringLiteral("ошибка системы номер %1").arg(error);
    }
}

} // namespace zorvik
