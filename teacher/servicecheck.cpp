#include "servicecheck.h"

#include "detachedlaunch.h"
#include "launchedserver.h"
#include "localport.h"
#include "redirectserver.h"
#include "serviceport.h"

#include <QElapsedTimer>
#include <QThread>
#include <cerrno>

namespace servicecheck {

namespace {

// Between two looks at the port: a healthy start takes 2-15 ms.
constexpr int LookIntervalMs = 5;
// One look's own bound; a port that accepts and then stalls is not ours.
constexpr int LookTimeoutMs = 500;

QString holdersForTeacher(const QList<PortHolder>& holders)
{
    QStringList named;
    for (const PortHolder& holder : holders) {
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
    return named.isEmpty() ? QStringLiteral("другая программа") : named.join(QStringLiteral(", "));
}

bool heldByOurServer(const QList<PortHolder>& holders)
{
    return std::any_of(holders.cbegin(), holders.cend(), [](const PortHolder& holder) {
        return holder.program == redirectserver::Program || holder.accountRunsNamed;
    });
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
                              "использует %1.\n%2")
            .arg(holdersForTeacher(holders),
                 heldByOurServer(holders)
                     ? QStringLiteral("Попросите этого пользователя остановить сервис или "
                                      "перезагрузите компьютер.")
                     : QStringLiteral("Закройте эту программу или сообщите администратору."));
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
            .arg(serverSaid.isEmpty()
                     ? QStringLiteral("%1 ended without a word").arg(redirectserver::Program)
                     : oneLine(serverSaid));
    case Kind::NoAnswer:
        return QStringLiteral("the service did not start: port %1 did not answer GET / with the "
                              "page within %2 ms")
            .arg(QString::number(zorvik::ServicePort), QString::number(StartPatienceMs));
    case Kind::StillServed:
        return QStringLiteral("the service did not stop: port %1 still answers, held by %2")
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
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        server.poll(0);
        const std::optional<QByteArray> served =
            localport::rootPage(zorvik::ServicePort, LookTimeoutMs);
        if (served && *served == page) {
            return std::nullopt;
        }
        if (server.ended() || waited.hasExpired(StartPatienceMs)) {
            // Nothing of ours stays: then whoever still listens is another.
            const bool endedByItself = server.ended();
            server.end();
            problem.serverSaid = QString::fromLocal8Bit(server.output());
            problem.holders = portHolders(zorvik::ServicePort, redirectserver::Program);
            if (!problem.holders.isEmpty()) {
                problem.kind = Problem::Kind::PortTaken;
            } else {
                problem.kind =
                    endedByItself ? Problem::Kind::ServerFailed : Problem::Kind::NoAnswer;
            }
            return problem;
        }
        // Woken at once by what the server says or by its end.
        server.poll(LookIntervalMs);
    }
}

std::optional<Problem> checkStopped()
{
    QElapsedTimer waited;
    waited.start();
    while (!localport::refuses(zorvik::ServicePort, LookTimeoutMs)) {
        if (waited.hasExpired(StopPatienceMs)) {
            Problem problem;
            problem.kind = Problem::Kind::StillServed;
            problem.holders = portHolders(zorvik::ServicePort, redirectserver::Program);
            return problem;
        }
        QThread::msleep(LookIntervalMs);
    }
    return std::nullopt;
}

} // namespace servicecheck
