// One connection from its accept to its close. A close-mode request, the
// common case of a classroom, takes four system calls and never reaches
// the loop's reactor: the listener's accept4 (the kernel hands the
// connection over once its request has come), one recv, one sendmsg, one
// close. A connection that must wait (its request not whole, kept open,
// its answer not taken whole by the socket) is handed to the reactor at
// that moment and goes on with Asio's asynchronous operations.

#include "session.h"

#include "event_log.h"
#include "event_loop.h"
#include "replies.h"
#include "turn_away.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

constexpr std::uint64_t ticks_of(std::chrono::milliseconds time)
{
    // One tick more, so that a deadline set just before a sweep is not cut short.
    return static_cast<std::uint64_t>(time / EventLoop::kTick) + 1;
}

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

bool would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

Session::Session(UniqueFd connection, EventLoop& loop)
    : unwatched_(std::move(connection)), socket_(loop.context()), loop_(loop)
{
}

Session::~Session()
{
    loop_.connections().remove(*this);
}

// ------------------------------------------------------------ 1. admission

void Session::start(std::uint32_t address)
{
    switch (loop_.connections().admit(*this, address)) {
    case ConnectionRegistry::Admission::Admitted:
        set_deadline(kIdleTimeout);
        read_request();
        return;
    case ConnectionRegistry::Admission::AddressAtCap:
        event_log().limit_hit(Limit::AddressCap, address);
        turn_away();
        return;
    case ConnectionRegistry::Admission::TableFull:
        event_log().limit_hit(Limit::TableFull, address);
        turn_away();
        return;
    }
}

void Session::turn_away()
{
    // At once and outside the table, with the calls a close-mode answer
    // takes: a client turned away comes back after a second (the page asks
    // to), and one that comes back at once costs no more than any other.
    httpd::turn_away(std::move(unwatched_), come_back_answer(loop_.date_field()));
}

// ------------------------------------------------------ 2. reading a request

void Session::read_request()
{
    awaiting_request = true;
    if (unwatched_.valid()) {
        // Just accepted: the request is in already (the listening socket
        // defers the accept until it is), so it is read now, not after a
        // turn of the loop.
        const net::mutable_buffer space = received_.prepare(kReadChunk);
        ssize_t count = 0;
        do {
            count = ::recv(unwatched_.get(), space.data(), space.size(), 0);
        } while (count < 0 && errno == EINTR);
        if (count > 0) {
            on_read({}, static_cast<std::size_t>(count));
            return;
        }
        if (count == 0 || !would_block(errno)) {
            return; // the client left: nothing to answer
        }
    }
    watched().async_read_some(
        received_.prepare(kReadChunk),
        [self = shared_from_this()](const error_code& error, std::size_t count) {
            self->on_read(error, count);
        });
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
        set_deadline(kHeadTimeout);
    }
    next_request();
}

// ------------------------------------------------------ 3. screening it

void Session::next_request()
{
    const auto* bytes = static_cast<const char*>(received_.data().data());
    NextRequest next = screen_.next(std::string_view(bytes, received_.size()));
    switch (next.state) {
    case NextRequest::State::NeedMore:
        read_request();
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

// ------------------------------------------------------ 4. answering it

void Session::answer(const ScreenedRequest& request)
{
    Answer answer = loop_.handler().answer(request);
    if (!page_told_ && !request.head && request.path == "/" && answer.reply.status == Status::Ok) {
        page_told_ = true;
        event_log().page_fetched(address());
    }
    const ConnectionField connection_field =
        !keeps_connection(request, answer)
            ? ConnectionField::Close
            : (request.http10 ? ConnectionField::StayOpenHttp10 : ConnectionField::StayOpen);
    send(std::move(answer), request.head, connection_field);
}

// ------------------------------------------------------ 5. writing the answer

void Session::send(Answer answer, bool head_only, ConnectionField connection_field)
{
    answer_ = std::move(answer);
    head_only_ = head_only;
    keep_alive_ = connection_field != ConnectionField::Close;
    // A copy: the loop refreshes its Date field while a write may be pending.
    const std::string_view date = loop_.date_field();
    date_length_ = std::min(date.size(), date_.size());
    std::memcpy(date_.data(), date.data(), date_length_);

    const std::array<std::string_view, 4> parts =
        answer_parts(answer_.reply, std::string_view(date_.data(), date_length_), connection_field,
                     head_only_ || answer_.kind != Answer::Kind::Whole);
    std::array<iovec, 4> vector{};
    std::array<net::const_buffer, 4> buffers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        vector[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
        buffers[i] = net::buffer(parts[i].data(), parts[i].size());
    }

    // Written here, in the handler that answers, rather than one pass of the
    // loop later: a closing answer then leaves with the server's FIN right
    // behind it, the client closes second, and the TIME_WAIT is the server's,
    // not a load on every client. Only what the socket has no room for waits.
    msghdr message{};
    message.msg_iov = vector.data();
    message.msg_iovlen = vector.size();
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(descriptor(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && !would_block(errno)) {
        return; // the client left
    }
    beast::buffers_suffix<std::array<net::const_buffer, 4>> rest(buffers);
    rest.consume(sent > 0 ? static_cast<std::size_t>(sent) : 0);
    if (net::buffer_size(rest) == 0) {
        if (keep_alive_ && received_.size() > 0) {
            // Pipelined requests: one answer per pass, not a recursion.
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->on_sent({}); });
            return;
        }
        on_sent({});
        return;
    }
    net::async_write(watched(), rest,
                     [self = shared_from_this()](const error_code& write_error, std::size_t) {
                         self->on_sent(write_error);
                     });
}

void Session::on_sent(const error_code& error)
{
    if (error) {
        return;
    }
    set_deadline(kIdleTimeout);
    if (answer_.kind == Answer::Kind::Streamed && !head_only_) {
        streamed_ = 0;
        stream_file();
        return;
    }
    finish_answer();
}

void Session::stream_file()
{
    if (!is_open()) {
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
        sent = ::sendfile(descriptor(), answer_.file.get(), &offset, wanted);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && would_block(errno)) {
        // The socket is full: on, once the client has read some of it.
        watched().async_wait(net::socket_base::wait_write,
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
        end();
        return;
    }
    set_deadline(kIdleTimeout);
    streamed_ += static_cast<std::uint64_t>(sent);
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->stream_file(); });
}

// ------------------------------------------------------ 6. the next request, or the end

void Session::finish_answer()
{
    const bool refused = answer_.reply.closes;
    answer_ = Answer{};
    if (!keep_alive_) {
        awaiting_request = true;
        // Bytes still coming would make the close a reset that can destroy
        // the answer in the client's buffer before it is read.
        // A read that did not fill its buffer left the kernel's empty, so the
        // common case needs no FIONREAD; with nothing to drain, close sends
        // the FIN as a shutdown would.
        int unread = 0;
        if (refused || received_.size() > 0 ||
            (last_read_full_ && ::ioctl(descriptor(), FIONREAD, &unread) == 0 && unread > 0)) {
            linger();
        } else {
            end();
        }
        return;
    }
    // Bytes of the next request already here started its deadline; else the
    // idle timeout set when the answer went out runs.
    head_started_ = received_.size() > 0;
    if (head_started_) {
        set_deadline(kHeadTimeout);
    }
    next_request();
}

void Session::end()
{
    unwatched_.reset();
    error_code ignored;
    socket_.close(ignored);
}

void Session::linger()
{
    ::shutdown(descriptor(), SHUT_WR);
    set_deadline(kLingerTime);
    received_.clear();
    lingered_ = 0;
    watched().async_read_some(
        received_.prepare(kReadChunk),
        [self = shared_from_this()](const error_code& error, std::size_t count) {
            self->on_lingered(error, count);
        });
}

void Session::on_lingered(const error_code& error, std::size_t received)
{
    lingered_ += received;
    if (error || lingered_ > kMaxLingerBytes) {
        end();
        return;
    }
    // Dropped unread; the deadline set when lingering began still holds.
    socket_.async_read_some(
        received_.prepare(kReadChunk),
        [self = shared_from_this()](const error_code& read_error, std::size_t count) {
            self->on_lingered(read_error, count);
        });
}

// ------------------------------------------------------ the sweep, and the socket

void Session::close_now()
{
    // From the sweep: past its deadline while a head is coming or an answer going.
    if (deadline <= loop_.now() && (!awaiting_request || received_.size() > 0)) {
        event_log().limit_hit(awaiting_request ? Limit::HeadDeadline : Limit::AnswerUnread,
                              address());
    }
    deadline = kNever;
    end();
}

void Session::set_deadline(std::chrono::milliseconds time)
{
    deadline = loop_.now() + ticks_of(time);
}

net::ip::tcp::socket& Session::watched()
{
    if (unwatched_.valid()) {
        error_code error;
        socket_.assign(net::ip::tcp::v4(), unwatched_.get(), error);
        if (error) {
            unwatched_.reset(); // the reactor could not take it: the operation fails at once
        } else {
            unwatched_.release();
        }
    }
    return socket_;
}

int Session::descriptor()
{
    return unwatched_.valid() ? unwatched_.get() : socket_.native_handle();
}

bool Session::is_open() const
{
    return unwatched_.valid() || socket_.is_open();
}

} // namespace zorvik::httpd
