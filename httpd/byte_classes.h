#pragma once

#include <algorithm>
#include <string_view>

// The classes of bytes the request rules are written in (RFC 9110 and
// RFC 3986), in one place: the screen, the path rules and the content types
// all ask here. ASCII only; a byte beyond ASCII is in no class and has no
// case. No locale, no <cctype>: a byte means the same whatever the
// environment says.
namespace zorvik::httpd {

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_value(char c)
{
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr bool is_hex_digit(char c)
{
    return hex_value(c) >= 0;
}

// C0 controls and DEL; NUL included.
constexpr bool is_control(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// VCHAR: printable ASCII, no space. All a request target may hold.
constexpr bool is_visible_ascii(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
}

// True when `c` is one of `set`. A view, not strchr(): strchr() finds the
// terminating NUL and so counts NUL a member of every set.
constexpr bool is_one_of(char c, std::string_view set)
{
    return set.find(c) != std::string_view::npos;
}

// RFC 9110 tchar: the bytes of a method or a field name.
constexpr bool is_token_char(char c)
{
    return is_alpha(c) || is_digit(c) || is_one_of(c, "!#$%&'*+-.^_`|~");
}

inline bool is_token(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// RFC 3986 unreserved: never needs percent-encoding.
constexpr bool is_unreserved(char c)
{
    return is_alpha(c) || is_digit(c) || is_one_of(c, "-._~");
}

// RFC 3986 sub-delims.
constexpr bool is_sub_delim(char c)
{
    return is_one_of(c, "!$&'()*+,;=");
}

// RFC 3986 pchar but its pct-encoded form: what a path segment holds as is.
constexpr bool is_plain_path_char(char c)
{
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}

constexpr char to_lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters; other bytes must match exactly.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace zorvik::httpd
