#pragma once

#include "document_root.h"
#include "file_snapshot.h"
#include "replies.h"
#include "request_screen.h"
#include "unique_fd.h"

#include <string>
#include <unordered_map>

namespace zorvik::httpd {

// What a screened request is answered with.
struct Answer
{
    enum class Kind {
        Whole,   // `reply`, head and body
        Streamed // `reply` is the head; `file_size` bytes of `file` follow
    };
    Kind kind = Kind::Whole;
    Reply reply;
    UniqueFd file;
    std::uint64_t file_size = 0;
};

// Whether the connection stays open after `answer` to `request`.
bool keeps_connection(const ScreenedRequest& request, const Answer& answer);

// Answers GET and HEAD requests with files of the document root, byte for
// byte as the file is when read. One per event loop, which alone uses it:
// the replies it keeps of small files are its own, found on one stat. No
// sockets: the session and the tests call it alike.
class RequestHandler
{
public:
    // Files up to this size are read whole and their replies kept: the page
    // is under 1 KiB and every picture of the kit fits; a larger file is
    // streamed instead.
    static constexpr std::size_t kMaxFileSize = std::size_t{256} * 1024;

    // Bytes of replies kept at most per loop: every small file of the kit,
    // page and pictures, many times over. A file that does not fit is read
    // for each request, so that the page, read first, keeps its place.
    static constexpr std::size_t kMaxKeptBytes = std::size_t{4} * 1024 * 1024;

    // A file whose identity moves while it is read is read again at once,
    // this many times in all: a write takes microseconds, so only a writer
    // rewriting it without pause gets past them, and then the client gets
    // the page that brings it back a second later.
    static constexpr int kReadTries = 8;

    explicit RequestHandler(const DocumentRoot& root);

    Answer answer(const ScreenedRequest& request);

private:
    struct Kept
    {
        FileIdentity identity;
        Reply reply;
    };

    // `decoded` is the request's path percent-decoded, `relative` what it
    // names beneath the root.
    Answer answer_path(const ScreenedRequest& request, const std::string& decoded,
                       const std::string& relative);
    void keep(const std::string& relative, const FileIdentity& identity, const Reply& reply);
    void forget(const std::string& relative);

    const DocumentRoot& root_;
    std::unordered_map<std::string, Kept> kept_;
    std::size_t kept_bytes_ = 0;
};

} // namespace zorvik::httpd
