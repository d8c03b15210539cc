#include "session.h"

#include "event_loop.h"
#include "replies.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace zorvik::httpd {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// A browser's request fits one read; a larger header block takes more.
constexpr std::size_t kReadChunk = 2048;

// A connection without a whole request and without traffic either way for
// this long is closed: a browser on the classroom network sends at once.
constexpr std::chrono::milliseconds kIdleTimeout{5000};

// After a refusal the server reads and drops what the client still sends
// for this long, so that its close does not reset the connection before the
// client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};

// ... and at most this much of it.
constexpr std::uint64_t kMaxLingerBytes = std::uint64_t{256} * 1024;

// Pieces in which a large file is read and sent.
constexpr std::size_t kStreamChunk = std::size_t{64} * 1024;

// A page being rewritten is asked for again this many times at once the
// first time (a rewrite takes microseconds; each try a few system calls) ...
constexpr int kFirstRewriteTries = 32;
// ... then this many times after each pause (a writer's fsync may take
// milliseconds, and other clients of the loop wait meanwhile) ...
constexpr int kLaterRewriteTries = 4;
constexpr std::chrono::milliseconds kRewriteRetry{1};
// ... for this long before the client gets 503 and Retry-After.
constexpr std::chrono::milliseconds kRewriteWait{100};

// The ends of an answer's head: HTTP/1.1 stays open unless told otherwise,
// HTTP/1.0 only when told.
constexpr const char* kStayOpen = "\r\n";
constexpr const char* kStayOpenHttp10 = "Connection: keep-alive\r\n\r\n";
constexpr const char* kClose = "Connection: close\r\n\r\n";

constexpr std::uint64_t ticks_of(std::chrono::milliseconds time)
{
    // One tick more, so that a deadline set just before a sweep is not cut short.
    return static_cast<std::uint64_t>(time / EventLoop::kTick) + 1;
}

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

} // namespace

Session::Session(net::ip::tcp::socket socket, EventLoop& loop)
    : socket_(std::move(socket)), loop_(loop)
{
}

Session::~Session()
{
    if (registered_) {
        loop_.connections().remove(*this);
    }
    loop_.release_connection();
}

void Session::start()
{
    loop_.connections().add(*this);
    registered_ = true;
    keep_alive_for(ticks_of(kIdleTimeout));
    next_request();
}

void Session::close_for_idleness()
{
    deadline = kNever;
    error_code ignored;
    socket_.close(ignored);
    if (rewrite_timer_) {
        rewrite_timer_->cancel();
    }
}

void Session::keep_alive_for(std::uint64_t ticks)
{
    deadline = loop_.now() + ticks;
}

void Session::next_request()
{
    const auto* bytes = static_cast<const char*>(received_.data().data());
    NextRequest next = RequestScreen::next(std::string_view(bytes, received_.size()), scanned_);
    switch (next.state) {
    case NextRequest::State::NeedMore:
        scanned_ = next.scanned;
        socket_.async_read_some(
            received_.prepare(kReadChunk),
            [self = shared_from_this()](const error_code& error, std::size_t count) {
                self->on_read(error, count);
            });
        return;
    case NextRequest::State::Refused:
        send(Answer{Answer::Kind::Whole, status_reply(next.refusal), {}, 0}, next.request.head,
             kClose);
        return;
    case NextRequest::State::Ready:
        break;
    }
    received_.consume(next.consumed);
    scanned_ = 0;
    waiting_since_ = {};
    answer(next.request);
}

void Session::on_read(const error_code& error, std::size_t received)
{
    if (error) {
        return; // the client left (or the sweep closed us): nothing to answer
    }
    received_.commit(received);
    last_read_full_ = received == kReadChunk;
    keep_alive_for(ticks_of(kIdleTimeout));
    next_request();
}

void Session::answer(const ScreenedRequest& request)
{
    const bool first_try = waiting_since_ == std::chrono::steady_clock::time_point{};
    Answer answer = loop_.handler().answer(request);
    const int tries = first_try ? kFirstRewriteTries : kLaterRewriteTries;
    for (int i = 1; i < tries && answer.kind == Answer::Kind::Retry; ++i) {
        answer = loop_.handler().answer(request);
    }
    if (answer.kind == Answer::Kind::Retry) {
        const auto now = std::chrono::steady_clock::now();
        if (first_try) {
            waiting_since_ = now;
        }
        if (now - waiting_since_ < kRewriteWait) {
            waiting_ = request;
            wait_for_rewrite();
            return;
        }
        answer = Answer{Answer::Kind::Whole, status_reply(Status::ServiceUnavailable), {}, 0};
    }
    waiting_.reset();
    const char* connection_field = !keeps_connection(request, answer)
                                       ? kClose
                                       : (request.http10 ? kStayOpenHttp10 : kStayOpen);
    send(std::move(answer), request.head, connection_field);
}

void Session::wait_for_rewrite()
{
    if (!rewrite_timer_) {
        rewrite_timer_.emplace(socket_.get_executor());
    }
    rewrite_timer_->expires_after(kRewriteRetry);
    rewrite_timer_->async_wait([self = shared_from_this()](const error_code& error) {
        if (error || !self->socket_.is_open() || !self->waiting_) {
            return;
        }
        const ScreenedRequest request = std::move(*self->waiting_);
        self->waiting_.reset();
        self->answer(request);
    });
}

void Session::send(Answer answer, bool head_only, const char* connection_field)
{
    answer_ = std::move(answer);
    head_only_ = head_only;
    keep_alive_ = connection_field != kClose;
    // A copy: the loop refreshes its Date field while a write may be pending.
    const std::string_view date = loop_.date_field();
    date_length_ = std::min(date.size(), date_.size());
    std::memcpy(date_.data(), date.data(), date_length_);

    const std::string_view head = answer_.reply.head();
    const std::string_view body = head_only_ || answer_.kind != Answer::Kind::Whole
                                      ? std::string_view()
                                      : answer_.reply.body();
    const std::array<net::const_buffer, 4> buffers = {
        net::buffer(head.data(), head.size()), net::buffer(date_.data(), date_length_),
        net::buffer(connection_field, std::strlen(connection_field)),
        net::buffer(body.data(), body.size())};
    net::async_write(socket_, buffers,
                     [self = shared_from_this()](const error_code& error, std::size_t) {
                         self->on_sent(error);
                     });
}

void Session::on_sent(const error_code& error)
{
    if (error) {
        return;
    }
    keep_alive_for(ticks_of(kIdleTimeout));
    if (answer_.kind == Answer::Kind::Streamed && !head_only_) {
        streamed_ = 0;
        stream_file();
        return;
    }
    finish_answer();
}

void Session::stream_file()
{
    if (streamed_ == answer_.file_size) {
        finish_answer();
        return;
    }
    if (!stream_chunk_) {
        stream_chunk_ = std::make_unique<char[]>(kStreamChunk);
    }
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(kStreamChunk, answer_.file_size - streamed_));
    ssize_t got = 0;
    do {
        got =
            ::pread(answer_.file.get(), stream_chunk_.get(), wanted, static_cast<off_t>(streamed_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // Cut or unreadable meanwhile: the promised length cannot be kept,
        // so the client must see the reply end short.
        error_code ignored;
        socket_.close(ignored);
        return;
    }
    net::async_write(socket_, net::buffer(stream_chunk_.get(), static_cast<std::size_t>(got)),
                     [self = shared_from_this()](const error_code& error, std::size_t sent) {
                         self->on_streamed(error, sent);
                     });
}

void Session::on_streamed(const error_code& error, std::size_t sent)
{
    if (error) {
        return;
    }
    keep_alive_for(ticks_of(kIdleTimeout));
    streamed_ += sent;
    stream_file();
}

void Session::finish_answer()
{
    const bool refused = answer_.reply.closes;
    answer_ = Answer{};
    stream_chunk_.reset();
    if (!keep_alive_) {
        // Bytes still coming would make the close a reset that can destroy
        // the answer in the client's buffer before it is read.
        // A read that did not fill its buffer left the kernel's empty, so the
        // common case needs no FIONREAD; with nothing to drain, close sends
        // the FIN as a shutdown would.
        error_code ignored;
        if (refused || received_.size() > 0 ||
            (last_read_full_ && socket_.available(ignored) > 0)) {
            linger();
        } else {
            socket_.close(ignored);
        }
        return;
    }
    next_request();
}

void Session::linger()
{
    error_code ignored;
    socket_.shutdown(net::socket_base::shutdown_send, ignored);
    keep_alive_for(ticks_of(kLingerTime));
    received_.clear();
    lingered_ = 0;
    socket_.async_read_some(
        received_.prepare(kReadChunk),
        [self = shared_from_this()](const error_code& error, std::size_t count) {
            self->on_lingered(error, count);
        });
}

void Session::on_lingered(const error_code& error, std::size_t received)
{
    lingered_ += received;
    if (error || lingered_ > kMaxLingerBytes) {
        error_code ignored;
        socket_.close(ignored);
        return;
    }
    // Dropped unread; the deadline set when lingering began still holds.
    socket_.async_read_some(
        received_.prepare(kReadChunk),
        [self = shared_from_this()](const error_code& read_error, std::size_t count) {
            self->on_lingered(read_error, count);
        });
}

} // namespace zorvik::httpd
