#include "command_line.h"

#include "byte_classes.h"
#include "tcp_port.h"

#include <vector>

namespace zorvik::httpd {

const char* const kUsageLine = "usage: zorvik-httpd [--status-file FILE] DOCUMENT_ROOT PORT";

namespace {

const char* const kStatusFileOption = "--status-file";

CommandLine refuse(const std::string& message)
{
    // The action stays at its default, Refuse, and whatever was parsed so far is dropped.
    CommandLine command_line;
    command_line.message = message;
    return command_line;
}

// "-1" is a bad port, not an option.
bool is_option(const std::string& argument)
{
    return argument.size() > 1 && argument[0] == '-' && !is_digit(argument[1]);
}

} // namespace

std::optional<std::uint16_t> parse_port(const std::string& text)
{
    if (text.empty() || text.size() > kMaxPortDigits) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > kHighestPort) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

CommandLine parse_command_line(int argc, const char* const* argv)
{
    // The argument after --status-file is examined here as well, so "--status-file --help" prints
    // the help.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "--version") {
            CommandLine command_line;
            command_line.action =
                argument == "--help" ? CommandLine::Action::Help : CommandLine::Action::Version;
            return command_line;
        }
    }
    CommandLine command_line;
    std::vector<std::string> operands;
    bool status_file_given = false;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string argument = argv[i];
        if (argument == kStatusFileOption) {
            if (status_file_given) {
                return refuse("zorvik-httpd: --status-file given twice");
            }
            // An empty name is refused because an empty status_file means that nothing is watched.
            // A name starting with "-" is accepted as it stands.
            if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '\0') {
                return refuse("zorvik-httpd: --status-file needs a file");
            }
            // Stepping i past the name keeps the second pass from reading it again as an operand
            // or an option.
            command_line.arguments.status_file = argv[++i];
            status_file_given = true;
        } else if (is_option(argument)) {
            return refuse("zorvik-httpd: unknown option \"" + argument + "\"");
        } else {
            operands.push_back(argument);
        }
    }
    if (operands.size() != 2) {
        return refuse(kUsageLine);
    }
    command_line.arguments.document_root = operands[0];
    if (command_line.arguments.document_root.empty()) {
        return refuse("zorvik-httpd: the document root must not be empty");
    }
    const std::optional<std::uint16_t> port = parse_port(operands[1]);
    if (!port) {
        return refuse("zorvik-httpd: \"" + operands[1] +
                      "\": port must be a number from 1 to 65535");
    }
    command_line.arguments.port = *port;
    // Set only after every check has passed; until then the action reads Refuse.
    command_line.action = CommandLine::Action::Serve;
    return command_line;
}

std::string help_text()
{
    return std::string(kUsageLine) +
           "\n"
           "Serves the files beneath DOCUMENT_ROOT over HTTP on TCP port PORT of every\n"
           "IPv4 interface until SIGTERM or SIGINT: GET and HEAD only, no listings, nothing\n"
           "outside the root, one event loop per CPU it may use.\n"
           "\n"
           "  --status-file FILE  also end, as on SIGTERM, once the first line of FILE\n"
           "                      reads 0 (the console's stopped state)\n"
           "  --help              print this help and exit\n"
           "  --version           print the version and exit\n";
}

std::string version_line()
{
    return std::string("zorvik-httpd ") + ZORVIK_VERSION + "\n";
}

} // namespace zorvik::httpd
