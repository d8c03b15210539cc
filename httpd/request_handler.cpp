#include "request_handler.h"

#include "content_type.h"
#include "request_path.h"

#include <sys/stat.h>

namespace zorvik::httpd {

namespace {

Answer whole(const Reply& reply)
{
    Answer answer;
    answer.reply = reply;
    return answer;
}

std::size_t cost_of(const std::string& relative, const Reply& reply)
{
    return relative.size() + reply.bytes->size();
}

} // namespace

bool keeps_connection(const ScreenedRequest& request, const Answer& answer)
{
    return request.keep_alive && !answer.reply.closes;
}

RequestHandler::RequestHandler(const DocumentRoot& root) : root_(root) {}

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
    return answer_path(request, decoded, *relative);
}

Answer RequestHandler::answer_path(const ScreenedRequest& request, const std::string& decoded,
                                   const std::string& relative)
{
    // The common case: a reply kept of this very version of the file.
    if (const auto found = kept_.find(relative); found != kept_.end()) {
        const Result<struct stat, int> status = root_.stat_file(relative);
        if (status && S_ISREG(status.value().st_mode) &&
            found->second.identity == FileIdentity::of(status.value())) {
            return whole(found->second.reply);
        }
    }
    for (int tries = 0; tries < kReadTries; ++tries) {
        Result<OpenedFile, OpenFailure> opened = root_.open_file(relative);
        if (!opened) {
            switch (opened.error()) {
            case OpenFailure::IsDirectory:
                // "/img" is the directory "/img/" asked without its slash; but
                // in "/img/" the index file itself is a directory: nothing to serve.
                if (decoded.back() == '/') {
                    return whole(status_reply(Status::NotFound));
                }
                // Encoded again from the decoded path: whatever escapes the
                // client chose, the Location is visible ASCII and names the
                // same directory.
                return whole(redirect_reply(percent_encode_path(decoded) + "/" + request.query));
            case OpenFailure::NotFound:
                forget(relative);
                return whole(status_reply(Status::NotFound));
            case OpenFailure::Unavailable:
                return whole(come_back_reply());
            }
        }
        OpenedFile file = std::move(opened).value();
        const std::string_view type = content_type_for(file.relative_path);
        const Result<std::string, SnapshotFailure> snapshot =
            take_snapshot(file.fd.get(), file.status, kMaxFileSize);
        if (snapshot) {
            const Reply reply = file_reply(type, snapshot.value());
            keep(relative, FileIdentity::of(file.status), reply);
            return whole(reply);
        }
        switch (snapshot.error()) {
        case SnapshotFailure::Changed:
            continue;
        case SnapshotFailure::Empty:
            // No page in it (blanked, or cut by a writer that died): never
            // an empty 200, which a browser would show for good.
            forget(relative);
            return whole(come_back_reply());
        case SnapshotFailure::Unreadable:
            return whole(status_reply(Status::InternalServerError));
        case SnapshotFailure::TooLarge:
            break;
        }
        // Streamed with the size it had when opened; a file cut meanwhile
        // ends the connection early rather than padding the reply.
        forget(relative);
        Answer streamed;
        streamed.kind = Answer::Kind::Streamed;
        streamed.file_size = static_cast<std::uint64_t>(file.status.st_size);
        streamed.reply = streamed_file_head(type, streamed.file_size);
        streamed.file = std::move(file.fd);
        return streamed;
    }
    return whole(come_back_reply());
}

void RequestHandler::keep(const std::string& relative, const FileIdentity& identity,
                          const Reply& reply)
{
    forget(relative);
    const std::size_t cost = cost_of(relative, reply);
    if (kept_bytes_ + cost > kMaxKeptBytes) {
        return;
    }
    kept_.emplace(relative, Kept{identity, reply});
    kept_bytes_ += cost;
}

void RequestHandler::forget(const std::string& relative)
{
    const auto found = kept_.find(relative);
    if (found == kept_.end()) {
        return;
    }
    kept_bytes_ -= cost_of(relative, found->second.reply);
    kept_.erase(found);
}

} // namespace zorvik::httpd
