// The kit's one rule for a process by name, as Stop and the port's holders
// apply it: a process runs unless every one of its threads is a zombie.
// Runs in the sandbox: it starts and signals processes.
#include "processtermination.h"

#include <QFile>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Short of the kernel's 15 characters, and no program of the kit's.
const char* const Name = "zvk-rule-test";

void* sleepForever(void* /*unused*/)
{
    for (;;) {
        ::pause();
    }
}

// A child of this test under the name, in one of three ways: running, a
// plain zombie (it has ended, nobody has collected it yet), or a leader
// whose main thread has ended while another of its threads runs.
pid_t startNamed(const QString& how)
{
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // Not the test framework's crash handler: SIGTERM ends it as it would
    // end a server. Named last, so that a named child is ready.
    ::signal(SIGTERM, SIG_DFL);
    ::prctl(PR_SET_NAME, Name);
    if (how == QLatin1String("zombie")) {
        ::_exit(0);
    }
    if (how == QLatin1String("leader ended")) {
        pthread_t thread{};
        ::pthread_create(&thread, nullptr, sleepForever, nullptr);
        // The main thread alone ends, without the thread-local destructors
        // a pthread_exit() would run (Qt's, copied by the fork).
        ::syscall(SYS_exit, 0);
    }
    sleepForever(nullptr);
    ::_exit(0);
}

// The name and state /proc gives the process's main thread.
QByteArray nameOf(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

char stateOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(") ");
    return end > 0 && end + 2 < line.size() ? line.at(end + 2) : char{0};
}

bool listed(pid_t pid)
{
    const QList<NamedProcess> running = runningProcessesNamed(QString::fromLatin1(Name));
    return std::any_of(running.cbegin(), running.cend(),
                       [pid](const NamedProcess& process) { return process.pid == pid; });
}

} // namespace

class TestNamedProcesses : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(qgetenv("ZORVIK_SANDBOX") == "1", "runs only in the sandbox"); }

    void aProcessRunsUnlessAllItsThreadsHaveEnded_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("runs");
        QTest::newRow("running") << "running" << true;
        QTest::newRow("a plain zombie") << "zombie" << false;
        QTest::newRow("its main thread ended, another still runs") << "leader ended" << true;
    }
    void aProcessRunsUnlessAllItsThreadsHaveEnded()
    {
        QFETCH(QString, how);
        QFETCH(bool, runs);
        const pid_t pid = startNamed(how);
        QVERIFY(pid > 0);
        struct Reaper
        {
            pid_t pid;
            ~Reaper()
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reaper{pid};
        // The state to be judged: named, the main thread a zombie except
        // when running.
        QTRY_COMPARE_WITH_TIMEOUT(nameOf(pid), QByteArray(Name), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(pid) == 'Z', how != QLatin1String("running"), 5000);
        QCOMPARE(listed(pid), runs);
        // Stop's signal goes to those that run, and ends them.
        terminateProcessesNamed(QString::fromLatin1(Name));
        int status = 0;
        bool collected = false;
        const auto collect = [&] {
            collected = collected || ::waitpid(pid, &status, WNOHANG) == pid;
            return collected;
        };
        QTRY_VERIFY_WITH_TIMEOUT(collect(), 5000);
        if (runs) {
            QVERIFY(WIFSIGNALED(status));
            QCOMPARE(WTERMSIG(status), SIGTERM);
        } else {
            QVERIFY(WIFEXITED(status));
        }
    }
};

QTEST_GUILESS_MAIN(TestNamedProcesses)
#include "test_named_processes.moc"
