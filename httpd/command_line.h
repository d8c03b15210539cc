#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::httpd {

// What `zorvik-httpd [--status-file FILE] DOCUMENT_ROOT PORT` asks for.
struct ServerArguments
{
    std::string document_root;
    std::uint16_t port = 0;
    // The console's service state file: the server ends by itself once it
    // is rewritten to say stopped. Empty: not watched.
    std::string status_file;
};

// What the command line asks the program to do.
struct CommandLine
{
    enum class Action {
        Serve,   // `arguments` hold the root and the port
        Help,    // print help_text() on standard output
        Version, // print version_line() on standard output
        Refuse   // print `message` on standard error, exit with status 2
    };
    Action action = Action::Refuse;
    ServerArguments arguments;
    std::string message; // Refuse: one line, without its line feed
};

// The one line printed when the arguments are wrong.
extern const char* const kUsageLine;

// Parses an argv. `--help` and `--version` win wherever they stand;
// `--status-file` takes the next argument as its file, wherever it stands;
// any other argument starting with "-" and a non-digit is an unknown option.
CommandLine parse_command_line(int argc, const char* const* argv);

// The usage line and a few lines on what the server does, for `--help`.
std::string help_text();

// "zorvik-httpd 1.2" and a line feed, for `--version`.
std::string version_line();

// A TCP port written as plain decimal digits, 1..65535; nothing otherwise.
std::optional<std::uint16_t> parse_port(const std::string& text);

} // namespace zorvik::httpd
