#pragma once

#include "document_root.h"
#include "file_versions.h"
#include "replies.h"
#include "request_screen.h"
#include "unique_fd.h"

#include <chrono>

namespace zorvik::httpd {

// What a screened request is answered with.
struct Answer
{
    enum class Kind {
        Whole,    // `reply`, head and body
        Streamed, // `reply` is the head; `file_size` bytes of `file` follow
        Retry     // the file is being rewritten: ask again after `retry_after`
    };
    Kind kind = Kind::Whole;
    Reply reply;
    UniqueFd file;
    std::uint64_t file_size = 0;
    std::chrono::milliseconds retry_after{0};
};

// How long one request has waited for a file being rewritten: kept by the
// session between the tries of that request, fresh for each new one.
struct RewriteWait
{
    std::chrono::steady_clock::time_point since{}; // the first try; none before it
};

// Whether the connection stays open after `answer` to `request`.
bool keeps_connection(const ScreenedRequest& request, const Answer& answer);

// Answers GET and HEAD requests with files of the document root, keeping
// the last whole versions of small files in the store the server's loops
// share, seen through a View of this loop's own. No sockets: the session
// and the tests call it alike.
class RequestHandler
{
public:
    RequestHandler(const DocumentRoot& root, FileVersions& versions);

    // The answer to `request`, or Retry while its file is being rewritten.
    // Past the wait a file may take to be rewritten, it is the file's last
    // whole version any loop read, or without one the come-back answer:
    // no writer holding the file open keeps a client waiting for longer.
    Answer answer(const ScreenedRequest& request, RewriteWait& wait);

private:
    // One try; `decoded` is the request's path percent-decoded, `relative`
    // what it names beneath the root.
    Answer answer_path(const ScreenedRequest& request, const std::string& decoded,
                       const std::string& relative);
    Answer answer_file(OpenedFile file);

    const DocumentRoot& root_;
    FileVersions::View versions_;
};

} // namespace zorvik::httpd
