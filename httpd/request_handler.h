#pragma once

#include "document_root.h"
#include "replies.h"
#include "reply_cache.h"
#include "request_screen.h"
#include "unique_fd.h"

namespace zorvik::httpd {

// What a screened request is answered with.
struct Answer
{
    enum class Kind {
        Whole,    // `reply`, head and body
        Streamed, // `reply` is the head; `file_size` bytes of `file` follow
        Retry     // the file is being rewritten: ask again a little later
    };
    Kind kind = Kind::Whole;
    Reply reply;
    UniqueFd file;
    std::uint64_t file_size = 0;
};

// Whether the connection stays open after `answer` to `request`.
bool keeps_connection(const ScreenedRequest& request, const Answer& answer);

// Answers GET and HEAD requests with files of the document root, keeping
// the replies of small files in the loop's cache. No sockets: the session
// and the tests call it alike.
class RequestHandler
{
public:
    RequestHandler(const DocumentRoot& root, ReplyCache& cache);

    Answer answer(const ScreenedRequest& request);

private:
    Answer answer_file(OpenedFile file);

    const DocumentRoot& root_;
    ReplyCache& cache_;
};

} // namespace zorvik::httpd
