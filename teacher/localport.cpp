/*
 * Blocking probes of a loopback port: two only try to connect, the third sends a GET by hand and
 * collects the raw answer until the peer closes or the time is up. Each call makes its own socket
 * and uses the waitFor functions, so it needs no event loop and holds up the calling thread
 * meanwhile. What was collected counts only if bodyOf() finds it whole.
 */
#include "localport.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

namespace localport {

namespace {

// Far more than the redirect page; an answer past it is not ours.
constexpr qint64 MaxAnswerSize = qint64{1024} * 1024;
const QByteArray HeaderEnd = QByteArrayLiteral("\r\n\r\n");

// The body of a complete 200 answer of HTTP/1.x with its length given, or
// nothing.
std::optional<QByteArray> bodyOf(const QByteArray& answer)
{
    const int headerEnd = answer.indexOf(HeaderEnd);
    if (headerEnd < 0 || !answer.startsWith("HTTP/1.")) {
        return std::nullopt;
    }
    const QList<QByteArray> lines = answer.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2 || statusLine.at(1) != "200") {
        return std::nullopt;
    }
    std::optional<int> length;
    for (const QByteArray& line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
            bool ok = false;
            length = line.mid(colon + 1).trimmed().toInt(&ok);
            if (!ok) {
                return std::nullopt;
            }
        }
    }
    const QByteArray body = answer.mid(headerEnd + HeaderEnd.size());
    // Without a length a cut-off answer could not be told from a whole one. With "Content-Length:
    // 120" and 80 bytes received the result is nothing; a body longer than announced is refused
    // too.
    if (!length || body.size() != *length) {
        return std::nullopt;
    }
    return body;
}

int left(const QElapsedTimer& timer, int timeoutMs)
{
    // Never below 0, because a wait of -1 has no limit: 2001 ms gone of 2000 would give just that.
    return static_cast<int>(qMax<qint64>(0, timeoutMs - timer.elapsed()));
}

} // namespace

bool answers(quint16 port, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    return socket.waitForConnected(timeoutMs);
}

bool refuses(quint16 port, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    return !socket.waitForConnected(timeoutMs) &&
           socket.error() == QAbstractSocket::ConnectionRefusedError;
}

std::optional<QByteArray> rootPage(quint16 port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(timeoutMs)) {
        return std::nullopt;
    }
    // "Connection: close" asks the server to close after the answer, which is what ends the loop
    // below before the time is up.
    socket.write(QByteArrayLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:") +
                 QByteArray::number(port) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n"));
    QByteArray answer;
    while (answer.size() <= MaxAnswerSize) {
        // Bytes already buffered are taken without waiting, and every wait gets only what the
        // connect and earlier waits have left.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(left(timer, timeoutMs))) {
            break; // closed by the server, or out of time
        }
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return bodyOf(answer);
}

} // namespace localport
