#pragma once

#include <string_view>

namespace zorvik::httpd {

// The Content-Type for a served file, chosen by the extension of its name
// (case-insensitive); application/octet-stream for anything not in the table.
std::string_view content_type_for(std::string_view file_path);

} // namespace zorvik::httpd
