#include "request_handler.h"

#include "content_type.h"
#include "file_snapshot.h"
#include "request_path.h"

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvik::httpd {

namespace {

// A file changed less than this long ago is served but not kept: on kernels
// with coarse timestamps a second rewrite within the same tick could leave
// size and times as they were, and a kept reply would never notice it.
constexpr time_t kSettleSeconds = 1;

Answer whole(const Reply& reply)
{
    Answer answer;
    answer.reply = reply;
    return answer;
}

Answer retry()
{
    Answer answer;
    answer.kind = Answer::Kind::Retry;
    return answer;
}

bool has_settled(const struct stat& status)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return status.st_ctim.tv_sec + kSettleSeconds < now.tv_sec;
}

} // namespace

bool keeps_connection(const ScreenedRequest& request, const Answer& answer)
{
    return request.keep_alive && !answer.reply.closes;
}

RequestHandler::RequestHandler(const DocumentRoot& root, ReplyCache& cache)
    : root_(root), cache_(cache)
{
}

Answer RequestHandler::answer(const ScreenedRequest& request)
{
    // The query is screened too: it is sent back in a redirect.
    if (!is_acceptable_request_target(request.path) ||
        (!request.query.empty() && !is_acceptable_request_target(request.query))) {
        return whole(status_reply(Status::BadRequest));
    }
    const std::string decoded = percent_decode(request.path);
    const std::optional<std::string> relative = resolve_request_path(decoded);
    if (!relative) {
        return whole(status_reply(Status::BadRequest));
    }
    struct stat status
    {
    };
    if (root_.stat_file(*relative, status) && S_ISREG(status.st_mode)) {
        if (const Reply* kept = cache_.find(*relative, FileIdentity::of(status))) {
            return whole(*kept);
        }
    }
    OpenResult opened = root_.open_file(*relative);
    if (!opened.file) {
        switch (opened.failure) {
        case OpenFailure::IsDirectory:
            // "/img" is the directory "/img/" asked without its slash; but in
            // "/img/" the index file itself is a directory: nothing to serve.
            if (decoded.back() == '/') {
                return whole(status_reply(Status::NotFound));
            }
            // Encoded again from the decoded path: whatever escapes the client
            // chose, the Location is visible ASCII and names the same directory.
            return whole(redirect_reply(percent_encode_path(decoded) + "/" + request.query));
        case OpenFailure::NotFound:
            return whole(status_reply(Status::NotFound));
        case OpenFailure::Unavailable:
            break;
        }
        return whole(status_reply(Status::ServiceUnavailable));
    }
    return answer_file(std::move(*opened.file));
}

Answer RequestHandler::answer_file(OpenedFile file)
{
    const std::string_view type = content_type_for(file.relative_path);
    std::string bytes;
    switch (take_snapshot(file.fd.get(), file.status, ReplyCache::kMaxFileSize, bytes)) {
    case SnapshotResult::Stable: {
        const Reply reply = file_reply(type, bytes);
        if (has_settled(file.status)) {
            cache_.store(file.relative_path, FileIdentity::of(file.status), reply);
        }
        return whole(reply);
    }
    case SnapshotResult::Changing:
        return retry();
    case SnapshotResult::TooLarge:
        break;
    case SnapshotResult::Failed:
        return whole(status_reply(Status::InternalServerError));
    }
    // Streamed with the size it had when opened; a file cut meanwhile ends
    // the connection early rather than padding the reply.
    Answer streamed;
    streamed.kind = Answer::Kind::Streamed;
    streamed.file_size = static_cast<std::uint64_t>(file.status.st_size);
    streamed.reply = streamed_file_head(type, streamed.file_size);
    streamed.file = std::move(file.fd);
    return streamed;
}

} // namespace zorvik::httpd
