#include "content_type.h"

#include "byte_classes.h"

#include <array>
#include <utility>

namespace zorvik::httpd {

namespace {

constexpr std::string_view kDefaultContentType = "application/octet-stream";

// Only what a page of the teacher data directory can use; anything else is
// sent as opaque bytes (and X-Content-Type-Options keeps browsers from guessing).
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kContentTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"png", "image/png"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"json", "application/json"},
}};

} // namespace

std::string_view content_type_for(std::string_view file_path)
{
    const std::size_t slash = file_path.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return kDefaultContentType;
    }
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, type] : kContentTypes) {
        if (equal_ignoring_ascii_case(extension, known)) {
            return type;
        }
    }
    return kDefaultContentType;
}

} // namespace zorvik::httpd
