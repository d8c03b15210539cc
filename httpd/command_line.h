#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::httpd {

// What `zorvik-httpd DOCUMENT_ROOT PORT` asks for.
struct ServerArguments
{
    std::string document_root;
    std::uint16_t port = 0;
};

// The one line printed when the arguments are wrong.
extern const char* const kUsageLine;

// Parses an argv; nothing when the arguments are wrong (count, empty root,
// port not a plain decimal number in 1..65535).
std::optional<ServerArguments> parse_command_line(int argc, const char* const* argv);

// A TCP port written as plain decimal digits, 1..65535; nothing otherwise.
std::optional<std::uint16_t> parse_port(const std::string& text);

} // namespace zorvik::httpd
