#include "servicecheck.h"

#include "detachedlaunch.h"
#include "launchedserver.h"
#include "redirectserver.h"
#include "serviceport.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cerrno>

namespace servicecheck {

namespace {

// Between two looks at the port: a healthy start takes 2-15 ms.
constexpr int LookIntervalMs = 5;
// One look's own bound; a port that accepts and then stalls is not ours.
constexpr int LookTimeoutMs = 500;
// Far more than the redirect page; an answer past it is not ours.
constexpr qint64 MaxAnswerSize = qint64{1024} * 1024;

// The port as a student's browser meets it, over loopback.
QUrl rootPageUrl()
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(zorvik::ServicePort);
    url.setPath(QStringLiteral("/"));
    return url;
}

// Polls the port: a look again and again, each when the one before has
// ended and a pause has passed, until one decides or the patience is over;
// the event loop runs all the while.
class PortPoller
{
public:
    explicit PortPoller(int patienceMs)
    {
        patience_.setSingleShot(true);
        // Never told before its time: a coarse timer may fire 5 % early.
        patience_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&patience_, &QTimer::timeout, &loop_, &QEventLoop::quit);
        pause_.setSingleShot(true);
        pause_.setInterval(LookIntervalMs);
        patience_.start(patienceMs);
    }
    QEventLoop& loop() { return loop_; }
    QTimer& pause() { return pause_; }
    void decide()
    {
        decided_ = true;
        loop_.quit();
    }
    // Runs until decided or out of time; whether it was decided.
    bool run()
    {
        if (!decided_ && patience_.isActive()) {
            loop_.exec();
        }
        return decided_;
    }
    void next()
    {
        if (!decided_ && patience_.isActive()) {
            pause_.start();
        }
    }

private:
    QEventLoop loop_;
    QTimer patience_;
    QTimer pause_;
    bool decided_ = false;
};

// Whether port 8000 answers `GET /` with status 200 and exactly the page
// within the patience. Given the launched server, the looks end early once
// it has ended and a look after that found nothing: another server (a
// second console's) may serve the page, nothing else will.
bool pageServed(const QByteArray& page, int patienceMs, const LaunchedServer* server = nullptr)
{
    PortPoller looks(patienceMs);
    QNetworkAccessManager network;
    // The page as this PC serves it, never through a proxy of the session.
    network.setProxy(QNetworkProxy::NoProxy);
    const auto look = [&] {
        const bool serverEndedBefore = server != nullptr && server->ended();
        QNetworkRequest request(rootPageUrl());
        request.setTransferTimeout(LookTimeoutMs);
        QNetworkReply* reply = network.get(request);
        QObject::connect(
            reply, &QNetworkReply::finished, &looks.loop(), [&, reply, serverEndedBefore] {
                reply->deleteLater();
                if (reply->error() == QNetworkReply::NoError &&
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 &&
                    reply->read(MaxAnswerSize + 1) == page) {
                    looks.decide();
                } else if (serverEndedBefore) {
                    looks.loop().quit();
                } else {
                    looks.next();
                }
            });
    };
    QObject::connect(&looks.pause(), &QTimer::timeout, &looks.loop(), look);
    look();
    return looks.run();
}

// Whether port 8000 refuses connections within the stop's patience, so
// that nothing listens there; a listener too busy to take one still holds
// it.
bool portRefuses()
{
    PortPoller looks(StopPatienceMs);
    QTcpSocket socket;
    QTimer lookPatience;
    lookPatience.setSingleShot(true);
    const auto again = [&] {
        lookPatience.stop();
        socket.abort();
        looks.next();
    };
    QObject::connect(&socket, &QAbstractSocket::connected, &looks.loop(), again);
    QObject::connect(&lookPatience, &QTimer::timeout, &looks.loop(), again);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &looks.loop(),
                     [&](QAbstractSocket::SocketError error) {
                         if (error == QAbstractSocket::ConnectionRefusedError) {
                             looks.decide();
                         } else {
                             again();
                         }
                     });
    const auto look = [&] {
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), zorvik::ServicePort);
        lookPatience.start(LookTimeoutMs);
    };
    QObject::connect(&looks.pause(), &QTimer::timeout, &looks.loop(), look);
    look();
    return looks.run();
}

QString holdersForTeacher(const QList<PortHolder>& holders)
{
    QStringList named;
    for (const PortHolder& holder : holders) {
        // The cases go from the most that is known to the least: our server by its name, another
        // program by its name, an account that runs our server somewhere, and last the account
        // alone.
        if (holder.program == redirectserver::Program) {
            named << QStringLiteral("сервер Zorvik пользователя %1").arg(holder.account);
        } else if (!holder.program.isEmpty()) {
            named << QStringLiteral("программа %1 пользователя %2")
                         .arg(holder.program, holder.account);
        } else if (holder.accountRunsNamed) {
            named << QStringLiteral("программа пользователя %1, у которого запущен сервер Zorvik")
                         .arg(holder.account);
        } else {
            named << QStringLiteral("программа пользователя %1").arg(holder.account);
        }
    }
    // The list is empty if no listening socket was found when /proc was read; the sentence around
    // it still needs a subject.
    return named.isEmpty() ? QStringLiteral("другая программа") : named.join(QStringLiteral(", "));
}

// A holder that is our server: named so, or, where another account's
// descriptors may not be read, of an account that runs a server of ours.
bool isOurServer(const PortHolder& holder)
{
    return holder.program == redirectserver::Program ||
           (holder.program.isEmpty() && holder.accountRunsNamed);
}

bool heldByOurServer(const QList<PortHolder>& holders)
{
    return std::any_of(holders.cbegin(), holders.cend(), isOurServer);
}

// Whether what answers on the port is our server and nothing else: another
// program beside it (on the other address family) would take some of the
// students.
bool heldOnlyByOurServer(const QList<PortHolder>& holders)
{
    return !holders.isEmpty() && std::all_of(holders.cbegin(), holders.cend(), isOurServer);
}

QString holdersLine(const QList<PortHolder>& holders)
{
    QStringList lines;
    for (const PortHolder& holder : holders) {
        lines << holder.line(redirectserver::Program);
    }
    return lines.isEmpty() ? QStringLiteral("a program this user may not see")
                           : lines.join(QStringLiteral(", "));
}

QString oneLine(const QString& text)
{
    // Trimmed before the replacement, so that the last newline leaves no "; " behind: "a\nb\n"
    // becomes "a; b".
    return text.trimmed().replace(QLatin1Char('\n'), QStringLiteral("; "));
}

} // namespace

QString Problem::forTeacher() const
{
    switch (kind) {
    case Kind::ServerMissing:
        return QStringLiteral("Сервис не запущен!\nПрограмма сервера %1 %2.\n"
                              "Сообщите администратору: пакет zorvik-teacher нужно "
                              "установить заново.")
            .arg(redirectserver::Program,
                 launchError == ENOENT ? QStringLiteral("не найдена на этом компьютере")
                 : launchError == EACCES ? QStringLiteral("есть, но её нельзя запустить")
                                         : QStringLiteral("не запускается (%1)").arg(launchCause));
    case Kind::PortTaken:
        return QStringLiteral("Сервис не запущен!\nПорт 8000 этого компьютера занят: его "
                              "использует %1.\nЗакройте эту программу или сообщите "
                              "администратору, затем запустите сервис снова.")
            .arg(holdersForTeacher(holders));
    case Kind::ServerFailed:
        return QStringLiteral("Сервис не запущен!\nСервер сообщил: %1\n"
                              "Сообщите об этом администратору.")
            .arg(serverSaid.isEmpty() ? QStringLiteral("(ничего)") : oneLine(serverSaid));
    case Kind::NoAnswer:
        return QStringLiteral("Сервис не запущен!\nСервер не ответил за %1 с.\n"
                              "Запустите сервис снова; если это повторится, сообщите "
                              "администратору.")
            .arg(StartPatienceMs / 1000);
    case Kind::StillServed:
        return QStringLiteral("Сервис не остановлен!\nПорт 8000 по-прежнему занят: его "
                              "использует %1.\nПопросите этого пользователя остановить сервис "
                              "или перезагрузите компьютер.")
            .arg(holdersForTeacher(holders));
    case Kind::TakenAfterStop:
        return QStringLiteral("Сервис остановлен, но порт 8000 занят: его использует %1.\n"
                              "Закройте эту программу или сообщите администратору.")
            .arg(holdersForTeacher(holders));
    }
    return QString();
}

QString Problem::line() const
{
    switch (kind) {
    case Kind::ServerMissing:
        return QStringLiteral("the service did not start: cannot start %1: %2")
            .arg(redirectserver::Program, launchCause);
    case Kind::PortTaken:
        return QStringLiteral("the service did not start: port %1 is held by %2%3")
            .arg(QString::number(zorvik::ServicePort), holdersLine(holders),
                 serverSaid.isEmpty() ? QString() : QStringLiteral("; ") + oneLine(serverSaid));
    case Kind::ServerFailed:
        return QStringLiteral("the service did not start: %1")
            .arg(serverSaid.isEmpty() ? QStringLiteral("%1 ended without a word (%2)")
                                            .arg(redirectserver::Program, serverEnded)
                                      : oneLine(serverSaid));
    case Kind::NoAnswer:
        return QStringLiteral("the service did not start: port %1 did not answer GET / with the "
                              "page within %2 ms")
            .arg(QString::number(zorvik::ServicePort), QString::number(StartPatienceMs));
    case Kind::StillServed:
        return QStringLiteral("the service did not stop: port %1 still answers, held by %2")
            .arg(QString::number(zorvik::ServicePort), holdersLine(holders));
    case Kind::TakenAfterStop:
        return QStringLiteral("the service stopped, but port %1 is held by %2")
            .arg(QString::number(zorvik::ServicePort), holdersLine(holders));
    }
    return QString();
}

std::optional<Problem> checkStarted(LaunchedServer& server, const QByteArray& page)
{
    Problem problem;
    if (server.launchError() != 0) {
        problem.kind = Problem::Kind::ServerMissing;
        problem.launchError = server.launchError();
        problem.launchCause =
            zorvik::launchFailureCause(redirectserver::Program, server.launchError());
        return problem;
    }
    const bool served = pageServed(page, StartPatienceMs, &server);
    // Served by another program (a copy of the page from our directory):
    // not our service, which the students would then get from whoever that
    // is.
    if (served && heldOnlyByOurServer(portHolders(zorvik::ServicePort, redirectserver::Program))) {
        return std::nullopt;
    }
    // Nothing of ours stays: then whoever still listens is another.
    const bool endedByItself = server.ended();
    server.end();
    problem.serverSaid = QString::fromLocal8Bit(server.output());
    problem.serverEnded = server.howItEnded();
    problem.holders = portHolders(zorvik::ServicePort, redirectserver::Program);
    if (!problem.holders.isEmpty()) {
        problem.kind = Problem::Kind::PortTaken;
    } else {
        problem.kind = endedByItself ? Problem::Kind::ServerFailed : Problem::Kind::NoAnswer;
    }
    return problem;
}

std::optional<Problem> checkStillServed(const LaunchedServer& server, const QByteArray& page)
{
    Problem problem;
    problem.holders = portHolders(zorvik::ServicePort, redirectserver::Program);
    if (pageServed(page, LookTimeoutMs) && heldOnlyByOurServer(problem.holders)) {
        return std::nullopt;
    }
    problem.kind =
        problem.holders.isEmpty() ? Problem::Kind::ServerFailed : Problem::Kind::PortTaken;
    problem.serverSaid = QString::fromLocal8Bit(server.output());
    problem.serverEnded = server.howItEnded();
    return problem;
}

std::optional<Problem> checkStopped()
{
    if (portRefuses()) {
        return std::nullopt;
    }
    Problem problem;
    problem.holders = portHolders(zorvik::ServicePort, redirectserver::Program);
    problem.kind = heldByOurServer(problem.holders) ? Problem::Kind::StillServed
                                                    : Problem::Kind::TakenAfterStop;
    return problem;
}

} // namespace servicecheck
