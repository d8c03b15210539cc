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

// A file being rewritten is read again this many times at once the first
// time (a rewrite takes microseconds; each try a few system calls) ...
constexpr int kFirstRewriteTries = 32;
// ... then this many times after each pause (a writer's fsync may take
// milliseconds, and other clients of the loop wait meanwhile) ...
constexpr int kLaterRewriteTries = 4;
constexpr std::chrono::milliseconds kRewritePause{1};
// ... for this long: then its last whole version answers, or the come-back
// answer. A writer may hold the page open for as long as it likes.
constexpr std::chrono::milliseconds kRewriteWait{100};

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
    answer.retry_after = kRewritePause;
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

RequestHandler::RequestHandler(const DocumentRoot& root, FileVersions& versions)
    : root_(root), versions_(versions)
{
}

Answer RequestHandler::answer(const ScreenedRequest& request, RewriteWait& wait)
{
    // The path and the query were screened with the whole target.
    const std::string decoded = percent_decode(request.path);
    const std::optional<std::string> relative = resolve_request_path(decoded);
    if (!relative) {
        return whole(status_reply(Status::BadRequest));
    }
    const bool first_try = wait.since == std::chrono::steady_clock::time_point{};
    const int tries = first_try ? kFirstRewriteTries : kLaterRewriteTries;
    Answer answer = answer_path(request, decoded, *relative);
    for (int i = 1; i < tries && answer.kind == Answer::Kind::Retry; ++i) {
        answer = answer_path(request, decoded, *relative);
    }
    if (answer.kind != Answer::Kind::Retry) {
        return answer;
    }
    const auto now = std::chrono::steady_clock::now();
    if (first_try) {
        wait.since = now;
    }
    if (now - wait.since < kRewriteWait) {
        return answer;
    }
    if (const FileVersions::Version* last = versions_.find(*relative)) {
        return whole(last->reply);
    }
    return whole(come_back_reply());
}

Answer RequestHandler::answer_path(const ScreenedRequest& request, const std::string& decoded,
                                   const std::string& relative)
{
    if (const Result<struct stat, int> status = root_.stat_file(relative);
        status && S_ISREG(status.value().st_mode)) {
        const FileVersions::Version* kept = versions_.find(relative);
        if (kept != nullptr && kept->settled &&
            kept->identity == FileIdentity::of(status.value())) {
            return whole(kept->reply);
        }
    }
    Result<OpenedFile, OpenFailure> opened = root_.open_file(relative);
    if (opened) {
        return answer_file(std::move(opened).value());
    }
    switch (opened.error()) {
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
        versions_.forget(relative);
        return whole(status_reply(Status::NotFound));
    case OpenFailure::Unavailable:
        break;
    }
    return whole(come_back_reply());
}

Answer RequestHandler::answer_file(OpenedFile file)
{
    const std::string_view type = content_type_for(file.relative_path);
    const Result<std::string, SnapshotFailure> snapshot =
        take_snapshot(file.fd.get(), file.status, FileVersions::kMaxFileSize);
    if (snapshot) {
        const Reply reply = file_reply(type, snapshot.value());
        // A new whole version (none kept answered): rare, once per version,
        // or per request while the file settles.
        versions_.keep(file.relative_path,
                       {FileIdentity::of(file.status), reply, has_settled(file.status)});
        return whole(reply);
    }
    switch (snapshot.error()) {
    case SnapshotFailure::Changing:
        return retry();
    case SnapshotFailure::TooLarge:
        break;
    case SnapshotFailure::Unreadable:
        return whole(status_reply(Status::InternalServerError));
    }
    // Streamed with the size it had when opened; a file cut meanwhile ends
    // the connection early rather than padding the reply.
    versions_.forget(file.relative_path);
    Answer streamed;
    streamed.kind = Answer::Kind::Streamed;
    streamed.file_size = static_cast<std::uint64_t>(file.status.st_size);
    streamed.reply = streamed_file_head(type, streamed.file_size);
    streamed.file = std::move(file.fd);
    return streamed;
}

} // namespace zorvik::httpd
