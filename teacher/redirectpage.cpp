#include "redirectpage.h"

QByteArray redirectPage(const QString& testAddress)
{
    return QByteArrayLiteral("<!DOCTYPE html>\n"
                             "<html lang=\"ru\">\n"
                             "<head>\n"
                             "<meta charset=\"UTF-8\">\n"
                             "<title>Zorvik</title>\n"
                             "<meta http-equiv=\"refresh\" content=\"2; url=") +
           testAddress.toUtf8() +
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
