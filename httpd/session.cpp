#include "session.h"

#include "event_log.h"
#include "event_loop.h"
#include "replies.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/sendfile.h>
#include <unistd.h>

namespace zorvik::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// A browser's request fits one read; a larger header block takes more.
constexpr std::size_t kReadChunk = 2048;

// A connection that has not begun a request this long after it opened or
// after its last answer is closed: a browser on the classroom network asks
// at once, and keeps an idle socket for a few seconds only.
constexpr std::chrono::milliseconds kIdleTimeout{5000};

// A request head must be whole this long after its first byte, however its
// bytes trickle in: a browser sends it in one packet, which even a loaded PC
// on a slow classroom link delivers in milliseconds.
constexpr std::chrono::milliseconds kHeadTimeout{5000};

// A connection held unread for its address's turn is closed this long
// after it came: the time nginx gives a request head. The bound on how many
// are held is the descriptor limit; the deadline only ends a hold nobody
// takes up.
constexpr std::chrono::milliseconds kHoldTimeout{60000};

// After a refusal the server reads and drops what the client still sends
// for this long, so that its close does not reset the connection before the
// client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};

// ... and at most this much of it.
constexpr std::uint64_t kMaxLingerBytes = std::uint64_t{256} * 1024;

// Most of a large file that one turn of the loop hands to the kernel, so
// that one fast reader does not hold up the loop's other clients. The bytes
// go from the page cache to the socket (sendfile): a slow reader holds no
// buffer of ours, however many there are.
constexpr std::size_t kStreamChunk = std::size_t{256} * 1024;

std::string_view field_text(bool close, bool http10)
{
    if (close) {
        return "Connection: close\r\n\r\n";
    }
    return http10 ? "Connection: keep-alive\r\n\r\n" : "\r\n";
}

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
    loop_.connections().remove(*this);
}

void Session::start(std::uint32_t address)
{
    keep_alive_for(ticks_of(kHoldTimeout));
    switch (loop_.connections().admit(*this, address)) {
    case ConnectionRegistry::Admission::Refused:
        return;
    case ConnectionRegistry::Admission::Held:
        hold();
        return;
    case ConnectionRegistry::Admission::Admitted:
        begin();
        return;
    }
}

void Session::hold()
{
    // Nothing is read meanwhile; only an error or a reset ends the wait
    // early (wait_error does not wake for data), and a cancel when its
    // turn comes. The wait keeps the session alive.
    socket_.async_wait(net::socket_base::wait_error,
                       [self = shared_from_this()](const error_code& error) {
                           if (!error) {
                               self->close_now();
                           }
                       });
}

void Session::resume()
{
    error_code ignored;
    socket_.cancel(ignored);
    begin();
}

void Session::begin()
{
    error_code ignored;
    // Answers are written at once where they fit (see send).
    socket_.non_blocking(true, ignored);
    keep_alive_for(ticks_of(kIdleTimeout));
    next_request();
}

void Session::close_now()
{
    // From the sweep: past its deadline while a head is coming or an answer going.
    if (deadline <= loop_.now() && (!awaiting_request || received_.size() > 0)) {
        event_log().limit_hit(awaiting_request ? Limit::HeadDeadline : Limit::AnswerUnread,
                              address());
    }
    deadline = kNever;
    error_code ignored;
    socket_.close(ignored);
}

void Session::keep_alive_for(std::uint64_t ticks)
{
    deadline = loop_.now() + ticks;
}

void Session::next_request()
{
    const auto* bytes = static_cast<const char*>(received_.data().data());
    NextRequest next = screen_.next(std::string_view(bytes, received_.size()));
    switch (next.state) {
    case NextRequest::State::NeedMore:
        awaiting_request = true;
        socket_.async_read_some(
            received_.prepare(kReadChunk),
            [self = shared_from_this()](const error_code& error, std::size_t count) {
                self->on_read(error, count);
            });
        return;
    case NextRequest::State::Refused:
        event_log().request_refused(address(), next.refusal);
        awaiting_request = false;
        send(Answer{Answer::Kind::Whole, status_reply(next.refusal), {}, 0}, next.request.head,
             ConnectionField::Close);
        return;
    case NextRequest::State::Ready:
        break;
    }
    awaiting_request = false;
    received_.consume(next.consumed);
    answer(next.request);
}

void Session::on_read(const error_code& error, std::size_t received)
{
    if (error) {
        return; // the client left (or the sweep closed us): nothing to answer
    }
    received_.commit(received);
    last_read_full_ = received == kReadChunk;
    // Only the first byte of a head moves the deadline: more bytes are not
    // more time.
    if (!head_started_) {
        head_started_ = true;
        keep_alive_for(ticks_of(kHeadTimeout));
    }
    next_request();
}

void Session::answer(const ScreenedRequest& request)
{
    Answer answer = loop_.handler().answer(request);
    if (!request.head && request.path == "/" && answer.reply.status == Status::Ok) {
        event_log().page_fetched(address());
    }
    const ConnectionField connection_field =
        !keeps_connection(request, answer)
            ? ConnectionField::Close
            : (request.http10 ? ConnectionField::StayOpenHttp10 : ConnectionField::StayOpen);
    send(std::move(answer), request.head, connection_field);
}

void Session::send(Answer answer, bool head_only, ConnectionField connection_field)
{
    answer_ = std::move(answer);
    head_only_ = head_only;
    keep_alive_ = connection_field != ConnectionField::Close;
    // A copy: the loop refreshes its Date field while a write may be pending.
    const std::string_view date = loop_.date_field();
    date_length_ = std::min(date.size(), date_.size());
    std::memcpy(date_.data(), date.data(), date_length_);

    const std::string_view head = answer_.reply.head();
    const std::string_view body = head_only_ || answer_.kind != Answer::Kind::Whole
                                      ? std::string_view()
                                      : answer_.reply.body();
    const std::string_view field =
        field_text(!keep_alive_, connection_field == ConnectionField::StayOpenHttp10);
    beast::buffers_suffix<std::array<net::const_buffer, 4>> buffers(
        std::array<net::const_buffer, 4>{
            net::buffer(head.data(), head.size()), net::buffer(date_.data(), date_length_),
            net::buffer(field.data(), field.size()), net::buffer(body.data(), body.size())});

    // Written here, in the handler that answers, rather than one pass of the
    // loop later: a closing answer then leaves with the server's FIN right
    // behind it, the client closes second, and the TIME_WAIT is the server's,
    // not a load on every client. Only what the socket has no room for waits.
    error_code error;
    const std::size_t total = net::buffer_size(buffers);
    const std::size_t sent = socket_.write_some(buffers, error);
    if (error && error != net::error::would_block) {
        return; // the client left
    }
    if (sent == total) {
        if (keep_alive_ && received_.size() > 0) {
            // Pipelined requests: one answer per pass, not a recursion.
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->on_sent({}); });
            return;
        }
        on_sent({});
        return;
    }
    buffers.consume(sent);
    net::async_write(socket_, buffers,
                     [self = shared_from_this()](const error_code& write_error, std::size_t) {
                         self->on_sent(write_error);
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
    if (!socket_.is_open()) {
        return; // closed by the sweep meanwhile
    }
    if (streamed_ == answer_.file_size) {
        finish_answer();
        return;
    }
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(kStreamChunk, answer_.file_size - streamed_));
    auto offset = static_cast<off_t>(streamed_);
    ssize_t sent = 0;
    do {
        sent = ::sendfile(socket_.native_handle(), answer_.file.get(), &offset, wanted);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket is full: on, once the client has read some of it.
        socket_.async_wait(net::socket_base::wait_write,
                           [self = shared_from_this()](const error_code& error) {
                               if (!error) {
                                   self->stream_file();
                               }
                           });
        return;
    }
    if (sent <= 0) {
        // The client left, or the file was cut or became unreadable: the
        // promised length cannot be kept, so the client must see the reply
        // end short.
        error_code ignored;
        socket_.close(ignored);
        return;
    }
    keep_alive_for(ticks_of(kIdleTimeout));
    streamed_ += static_cast<std::uint64_t>(sent);
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->stream_file(); });
}

void Session::finish_answer()
{
    const bool refused = answer_.reply.closes;
    answer_ = Answer{};
    if (!keep_alive_) {
        awaiting_request = true; // done: its slot may go to a newcomer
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
    // Bytes of the next request already here started its deadline; else the
    // idle timeout set when the answer went out runs.
    head_started_ = received_.size() > 0;
    if (head_started_) {
        keep_alive_for(ticks_of(kHeadTimeout));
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
