#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::httpd {

// The file a directory request ("/", "/img/") is answered with.
extern const char* const kDirectoryIndexName;

// Screens the request target exactly as the client sent it, before any
// percent-decoding. Refused: any byte but visible ASCII (RFC 9112: a raw
// UTF-8 name, a space, a control character, NUL), a "%" not followed by two
// hexadecimal digits ("/%", "/%1", "/%zz": no one decoding of them), and an
// encoded NUL ("%00"), whose decoded form cannot be judged safely (C strings
// end at it). The request screen's one check of a target.
bool is_acceptable_request_target(std::string_view raw_target);

// Percent-decodes the path of a request target ("%2e" -> "."); a "%" not
// followed by two hexadecimal digits stays as it is. Never yields a NUL from
// a target that passed is_acceptable_request_target.
std::string percent_decode(std::string_view raw_path);

// The inverse for a path the server sends back: every byte but an RFC 3986
// pchar and "/" percent-encoded ("/~test a" -> "/~test%20a"), with upper-case
// digits, so that the result is visible ASCII and decodes to `decoded_path`.
std::string percent_encode_path(std::string_view decoded_path);

// Maps a percent-decoded request path to a path relative to the document root,
// or refuses it. Accepted: "/" followed by segments of ordinary characters;
// a trailing "/" names the directory's index file. Refused: no leading "/",
// empty segments ("//"), segments starting with "." (so "." and ".." and hidden
// files), backslashes, control characters, NUL, and over-long paths. The result
// never starts with "/" and never climbs out of the root by itself; symlinks
// are the opener's concern.
std::optional<std::string> resolve_request_path(std::string_view decoded_path);

} // namespace zorvik::httpd
