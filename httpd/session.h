#pragma once

#include "connection_registry.h"
#include "replies.h"
#include "request_handler.h"
#include "request_screen.h"
#include "unique_fd.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

namespace zorvik::httpd {

class EventLoop;

// One client connection, from the accept to the close (session.cpp follows
// it step by step): reads requests, has them screened and answered, writes
// the answers in order, one per request, and closes when an answer says so
// or when the loop's sweep finds it past its deadline. Lives on its loop's
// thread and is kept alive by its own pending operation.
class Session : public std::enable_shared_from_this<Session>, public TrackedConnection
{
public:
    // `connection`: just accepted, non-blocking, not yet watched by the loop.
    Session(UniqueFd connection, EventLoop& loop);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() override;

    // Joins the loop's table as a client of `address` (IPv4, host order)
    // and serves it; a client the table has no room for is told to come
    // back and closed.
    void start(std::uint32_t address);

    void close_now() override;

private:
    void turn_away();
    void read_request();
    void on_read(const boost::system::error_code& error, std::size_t received);
    void next_request();
    void answer(const ScreenedRequest& request);
    void send(Answer answer, bool head_only, ConnectionField connection_field);
    void on_sent(const boost::system::error_code& error);
    void stream_file();
    void finish_answer();
    void end();
    void linger();
    void on_lingered(const boost::system::error_code& error, std::size_t received);

    // The connection closes at its next sweep after `time` from now unless
    // it moves on.
    void set_deadline(std::chrono::milliseconds time);
    // The socket, handed to the loop's reactor the first time the session
    // has to wait for it; until then the connection is the descriptor alone.
    boost::asio::ip::tcp::socket& watched();
    int descriptor();
    bool is_open() const;

    UniqueFd unwatched_;
    boost::asio::ip::tcp::socket socket_;
    EventLoop& loop_;
    boost::beast::flat_buffer received_;
    RequestScreen screen_;        // the next request, as far as received_ holds it
    bool last_read_full_ = false; // the kernel may hold more than the last read took
    bool head_started_ = false;   // a byte of the next request has come: its deadline runs

    // The answer being written and what it needs until it is out.
    Answer answer_;
    bool head_only_ = false;
    bool keep_alive_ = false;
    std::array<char, 64> date_{};
    std::size_t date_length_ = 0;
    std::uint64_t streamed_ = 0;

    std::uint64_t lingered_ = 0;
    // The log has been told that this connection's address fetched the page:
    // a browser asking again on it costs nothing more.
    bool page_told_ = false;
};

} // namespace zorvik::httpd
