// What the server makes of its command line: root, port, the state file to
// watch, help and version.

#include "command_line.h"

#include <QtTest>
#include <string>
#include <vector>

using namespace zorvik::httpd;

// Gives the command line parser port texts and whole argument lists and compares what it decides:
// the action, the message of a refusal and, when it is to serve, the root, the port and the status
// file. The rows leave out the program name; the tests put it in front and build a null-terminated
// argv as main() would receive it. One table covers the root, the port, help and version, a second
// one the places and forms of --status-file. The last test looks at the help and version texts
// themselves.
class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void parses_ports_data();
    void parses_ports();
    void parses_command_lines_data();
    void parses_command_lines();
    void parses_the_status_file_option_data();
    void parses_the_status_file_option();
    void prints_help_and_version();
};

void CommandLineTest::parses_ports_data()
{
    QTest::addColumn<QString>("text");
    // Zero is free to mark a refusal because port 0 is itself refused, as the row "zero" expects.
    QTest::addColumn<int>("port"); // 0: refused

    QTest::newRow("the service port") << "8000" << 8000;
    QTest::newRow("lowest") << "1" << 1;
    QTest::newRow("highest") << "65535" << 65535;
    // The number is decimal whatever it starts with: read as octal, 08000 would stop at the 8.
    QTest::newRow("leading zero") << "08000" << 8000;
    QTest::newRow("zero") << "0" << 0;
    // Cut down to 16 bits before the range check, 65536 would become 0, and 65537 would pass as
    // port 1.
    QTest::newRow("one past the highest") << "65536" << 0;
    // Twenty nines do not fit in 64 bits either, so the conversion itself has to notice the
    // overflow.
    QTest::newRow("far too many digits") << "99999999999999999999" << 0;
    QTest::newRow("negative") << "-1" << 0;
    // strtol() takes a plus sign and leading white space. This row and the next hold the parser to
    // digits alone.
    QTest::newRow("plus sign") << "+80" << 0;
    QTest::newRow("leading space") << " 80" << 0;
    QTest::newRow("trailing space") << "80 " << 0;
    // A conversion that stops at the first character it cannot use would read this as port 8.
    QTest::newRow("letter inside") << "8o00" << 0;
    QTest::newRow("hexadecimal") << "0x50" << 0;
    QTest::newRow("service name") << "http" << 0;
    QTest::newRow("empty") << "" << 0;
}

void CommandLineTest::parses_ports()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    const std::optional<std::uint16_t> parsed = parse_port(text.toStdString());
    // Whether there is a port is compared first, so a refused text that was expected to parse
    // fails here and the value is read only when there is one.
    QCOMPARE(parsed.has_value(), port != 0);
    if (parsed) {
        QCOMPARE(int(*parsed), port);
    }
}

void CommandLineTest::parses_command_lines_data()
{
    QTest::addColumn<QStringList>("arguments"); // without the program name
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("message"); // for a refusal

    // Kept as int, the actions fit in a column without a metatype declaration for the enum.
    const int serve = int(CommandLine::Action::Serve);
    const int help = int(CommandLine::Action::Help);
    const int version = int(CommandLine::Action::Version);
    const int refuse = int(CommandLine::Action::Refuse);
    const QString usage = kUsageLine;
    // The placeholder takes the refused text exactly as it was given, so " 80" keeps its space
    // between the quotes and an empty port shows as a pair of quotes.
    const QString bad_port = "zorvik-httpd: \"%1\": port must be a number from 1 to 65535";

    QTest::newRow("root and port") << QStringList{"/opt/zorvik-teacher/", "8000"} << serve << "";
    QTest::newRow("relative root") << QStringList{"www", "8080"} << serve << "";
    QTest::newRow("help") << QStringList{"--help"} << help << "";
    QTest::newRow("version") << QStringList{"--version"} << version << "";
    // Help wins although the root and the port beside it would be enough to serve.
    QTest::newRow("help among other arguments")
        << QStringList{"/opt", "--help", "8000"} << help << "";
    QTest::newRow("nothing") << QStringList{} << refuse << usage;
    QTest::newRow("root only") << QStringList{"/opt/zorvik-teacher/"} << refuse << usage;
    QTest::newRow("one argument too many") << QStringList{"/opt", "8000", "x"} << refuse << usage;
    QTest::newRow("unknown long option")
        << QStringList{"--foo"} << refuse << "zorvik-httpd: unknown option \"--foo\"";
    // The message names the option; it does not complain about three arguments, as the row with
    // one argument too many does.
    QTest::newRow("unknown short option before the arguments")
        << QStringList{"-v", "/opt", "8000"} << refuse << "zorvik-httpd: unknown option \"-v\"";
    QTest::newRow("empty root") << QStringList{"", "8000"} << refuse
                                << "zorvik-httpd: the document root must not be empty";
    QTest::newRow("port of letters") << QStringList{"/opt", "abc"} << refuse << bad_port.arg("abc");
    QTest::newRow("port zero") << QStringList{"/opt", "0"} << refuse << bad_port.arg("0");
    QTest::newRow("port past the highest")
        << QStringList{"/opt", "65536"} << refuse << bad_port.arg("65536");
    QTest::newRow("port with a plus sign")
        << QStringList{"/opt", "+80"} << refuse << bad_port.arg("+80");
    QTest::newRow("port with a leading space")
        << QStringList{"/opt", " 80"} << refuse << bad_port.arg(" 80");
    // The dash alone does not make an option of it: the text must reach the port check and be
    // refused there.
    QTest::newRow("negative port is a port, not an option")
        << QStringList{"/opt", "-1"} << refuse << bad_port.arg("-1");
    QTest::newRow("empty port") << QStringList{"/opt", ""} << refuse << bad_port.arg("");
}

void CommandLineTest::parses_command_lines()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, message);

    // Owns the characters that argv points to, so it has to outlive the call to the parser.
    std::vector<std::string> storage{"zorvik-httpd"};
    storage.reserve(static_cast<std::size_t>(arguments.size()) + 1);
    for (const QString& argument : arguments) {
        storage.push_back(argument.toStdString());
    }
    std::vector<const char*> argv;
    argv.reserve(storage.size() + 1);
    // The pointers are taken only once storage is complete. A string that moves when the vector
    // grows may carry its characters with it, and a pointer taken earlier would dangle.
    for (const std::string& argument : storage) {
        argv.push_back(argument.c_str());
    }
    // main() gets a null pointer at argv[argc], and argc does not count it: a root and a port make
    // argc 3 and four pointers.
    argv.push_back(nullptr);

    const CommandLine parsed = parse_command_line(static_cast<int>(storage.size()), argv.data());
    QCOMPARE(int(parsed.action), action);
    QCOMPARE(QString::fromStdString(parsed.message), message);
    // The expected values are read from the row itself, so a row that serves must have the root
    // first and the port second. Rows with an option among them belong in the other table.
    if (parsed.action == CommandLine::Action::Serve) {
        QCOMPARE(QString::fromStdString(parsed.arguments.document_root), arguments.at(0));
        QCOMPARE(int(parsed.arguments.port), arguments.at(1).toInt());
    }
}

void CommandLineTest::parses_the_status_file_option_data()
{
    QTest::addColumn<QStringList>("arguments"); // without the program name
    QTest::addColumn<QString>("statusFile");    // empty: refused with `message`
    QTest::addColumn<QString>("message");

    const QString status = "/opt/zorvik-teacher/status";
    const QStringList served{"/opt/zorvik-teacher/", "8000"};
    // Neither a file nor a message: this row is served, and the status file must come back empty.
    QTest::newRow("none") << served << ""
                          << "";
    QTest::newRow("before the root and the port")
        << (QStringList{"--status-file", status} + served) << status << "";
    // The option and its file are taken out wherever they stand, and what is left is still the
    // root followed by the port.
    QTest::newRow("between the root and the port")
        << QStringList{served.at(0), "--status-file", status, served.at(1)} << status << "";
    QTest::newRow("after the root and the port")
        << (served + QStringList{"--status-file", status}) << status << "";
    // The argument after --status-file is its file whatever it looks like, so the dash does not
    // lead to "unknown option".
    QTest::newRow("a file whose name starts with a dash")
        << (QStringList{"--status-file", "-status"} + served) << "-status"
        << "";
    QTest::newRow("without its file") << (served + QStringList{"--status-file"}) << ""
                                      << "zorvik-httpd: --status-file needs a file";
    QTest::newRow("with an empty file") << (QStringList{"--status-file", ""} + served) << ""
                                        << "zorvik-httpd: --status-file needs a file";
    // Naming the same file both times does not help: the repetition itself is refused.
    QTest::newRow("given twice") << (QStringList{"--status-file", status, "--status-file", status} +
                                     served)
                                 << ""
                                 << "zorvik-httpd: --status-file given twice";
    // The option takes "8000" as its file, which leaves the root alone, and a root without a port
    // gets the usage line.
    QTest::newRow("taking the port for its file")
        << QStringList{served.at(0), "--status-file", served.at(1)} << "" << kUsageLine;
    // The file has to be an argument of its own. Joined by an equals sign, the whole text counts
    // as the name of an unknown option and is quoted in full.
    QTest::newRow("written with an equals sign")
        << (QStringList{"--status-file=" + status} + served) << ""
        << "zorvik-httpd: unknown option \"--status-file=" + status + "\"";
}

void CommandLineTest::parses_the_status_file_option()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, statusFile);
    QFETCH(QString, message);

    std::vector<std::string> storage{"zorvik-httpd"};
    for (const QString& argument : arguments) {
        storage.push_back(argument.toStdString());
    }
    std::vector<const char*> argv;
    // Nothing is reserved here, so storage may move its strings while it is filled; this loop must
    // stay after that one.
    for (const std::string& argument : storage) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);

    const CommandLine parsed = parse_command_line(static_cast<int>(storage.size()), argv.data());
    // The message decides, not the status file, which is empty both in refused rows and in the row
    // "none".
    const bool refused = !message.isEmpty();
    QCOMPARE(parsed.action, refused ? CommandLine::Action::Refuse : CommandLine::Action::Serve);
    QCOMPARE(QString::fromStdString(parsed.message), message);
    if (!refused) {
        QCOMPARE(QString::fromStdString(parsed.arguments.status_file), statusFile);
        // The root and the port are fixed because all served rows are built from the same pair; a
        // row with another pair would fail here.
        QCOMPARE(QString::fromStdString(parsed.arguments.document_root),
                 QStringLiteral("/opt/zorvik-teacher/"));
        QCOMPARE(int(parsed.arguments.port), 8000);
    }
}

void CommandLineTest::prints_help_and_version()
{
    const QString help = QString::fromStdString(help_text());
    // The help opens with the same constant that a refusal for a wrong number of arguments prints,
    // so the two cannot drift apart.
    QVERIFY(help.startsWith(QString(kUsageLine) + "\n"));
    QVERIFY(help.count('\n') > 2);
    QVERIFY(help.contains("--status-file FILE"));
    QCOMPARE(QString::fromStdString(version_line()),
             QString("zorvik-httpd %1\n").arg(ZORVIK_VERSION));
}

QTEST_APPLESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
