#include "command_line.h"

namespace zorvik::httpd {

const char* const kUsageLine = "usage: zorvik-httpd DOCUMENT_ROOT PORT";

namespace {

// The highest TCP port number.
constexpr unsigned long kHighestPort = 65535;

// "65535" has five digits; more are refused before they can overflow.
constexpr std::size_t kMaxPortDigits = 5;

} // namespace

std::optional<std::uint16_t> parse_port(const std::string& text)
{
    if (text.empty() || text.size() > kMaxPortDigits) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > kHighestPort) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<ServerArguments> parse_command_line(int argc, const char* const* argv)
{
    if (argc != 3 || argv[1] == nullptr || argv[2] == nullptr) {
        return std::nullopt;
    }
    ServerArguments arguments;
    arguments.document_root = argv[1];
    if (arguments.document_root.empty()) {
        return std::nullopt;
    }
    const std::optional<std::uint16_t> port = parse_port(argv[2]);
    if (!port) {
        return std::nullopt;
    }
    arguments.port = *port;
    return arguments;
}

} // namespace zorvik::httpd
