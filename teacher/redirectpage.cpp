#include "redirectpage.h"

#include <QRegularExpression>

namespace {

// A scheme ("https:", "ftp:") before anything else; "localhost:5000" is a
// host and its port, as an address bar takes it.
bool hasScheme(const QString& address)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    static const QRegularExpression hostAndPort(
        QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:[0-9]+([/?#]|$)"));
    return scheme.match(address).hasMatch() && !hostAndPort.match(address).hasMatch();
}

// The refresh line's target for the test address.
QString refreshTarget(const QString& testAddress)
{
    // Without a scheme a browser would take the address as a path on the
    // teacher PC ("/testsite.ru/test"), as no address bar does.
    if (testAddress.isEmpty() || testAddress.startsWith(QLatin1String("//")) ||
        hasScheme(testAddress)) {
        return testAddress;
    }
    return QStringLiteral("http://") + testAddress;
}

} // namespace

QByteArray redirectPage(const QString& testAddress)
{
    return QByteArrayLiteral("<!DOCTYPE html>\n"
                             "<html lang=\"ru\">\n"
                             "<head>\n"
                             "<meta charset=\"UTF-8\">\n"
                             "<title>Zorvik</title>\n"
                             "<meta http-equiv=\"refresh\" content=\"2; url=") +
           refreshTarget(testAddress).toUtf8() +
           QByteArrayLiteral("\">\n"
                             "</head>\n"
                             "<body style=\"background: #6699cc; color: #fff;\">\n"
                             "<h1 style=\"text-align: center; margin-top: 15%;\">Zorvik</h1>\n") +
           QStringLiteral("<h3 style=\"text-align: center;\">Загрузка. Ожидайте...</h3>\n"
                          "<p style=\"text-align: center;\"><small>Zorvik — онлайн-тестирование "
                          "в компьютерном классе</small></p>\n")
               .toUtf8() +
           QByteArrayLiteral("</body>\n"
                             "</html>\n");
}
