#pragma once

#include "document_root.h"

struct MHD_Response;

namespace zorvik::httpd {

// The HTTP answers of the server, each with the headers every answer carries.
// Each returns a fresh response (nullptr when out of memory) that the caller
// queues and then destroys.

// The file's bytes as they are now: read whole into memory when small, so that
// a page rewritten during the reply never gives a torn answer; streamed from
// the descriptor when large.
MHD_Response* make_file_response(OpenedFile file);

// A short plain-text answer such as "Not Found" for the given status.
MHD_Response* make_status_response(unsigned int status);

} // namespace zorvik::httpd
