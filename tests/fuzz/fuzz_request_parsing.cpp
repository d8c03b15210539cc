// libFuzzer target: the bytes a client sends, taken as the server takes
// them on one connection: request after request through a RequestScreen,
// each answered by the RequestHandler against a real document root with
// secrets and symlinks around it. Never a crash, exactly one well-formed
// answer per request and none after a closing one, never a byte from outside
// the root, and never a message that Beast would frame differently.

#include "document_root.h"
#include "request_handler.h"
#include "request_path.h"
#include "request_screen.h"

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using namespace zorvik::httpd;

namespace {

constexpr std::string_view kSecret = "OUTSIDE-THE-DOCUMENT-ROOT";

void fail(const char* what, std::string_view detail = {})
{
    std::fprintf(stderr, "fuzz_request_parsing: %s", what);
    if (!detail.empty()) {
        std::fprintf(stderr, ": ");
        for (const unsigned char c : detail.substr(0, 400)) {
            std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
        }
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

void write_file(const std::string& path, std::string_view content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
        fail("cannot write the fixture", path);
    }
    ::close(fd);
}

// A document root with files of every kind the server tells apart, and
// secrets beside it that symlinks inside point to.
struct Fixture
{
    std::string base;
    std::string root;
    std::optional<DocumentRoot> document_root;
    std::optional<RequestHandler> handler;

    Fixture()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/zorvik-fuzz-root-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("mkdtemp failed", pattern);
        }
        base = pattern;
        root = base + "/www";
        // odd/index.html is a directory: an index that cannot be served.
        for (const char* directory : {"/www", "/www/sub", "/www/img", "/www/empty", "/www/odd",
                                      "/www/odd/index.html", "/www/~test \xc3\xa4_", "/outside"}) {
            ::mkdir((base + directory).c_str(), 0755);
        }
        write_file(root + "/index.html", "<p>page</p>\n");
        write_file(root + "/sub/index.html", "<p>sub</p>\n");
        write_file(root + "/img/logo.png", "PNG");
        write_file(root + "/blank.html", "");
        write_file(root + "/big.bin", std::string(RequestHandler::kMaxFileSize + 1, 'b'));
        write_file(base + "/secret.txt", std::string(kSecret) + "\n");
        write_file(base + "/outside/index.html", std::string(kSecret) + "\n");
        ::symlink("../secret.txt", (root + "/out-file").c_str());
        ::symlink("../outside", (root + "/out-dir").c_str());
        ::symlink("..", (root + "/up").c_str());
        ::symlink("/etc/passwd", (root + "/passwd").c_str());
        ::mkfifo((root + "/fifo").c_str(), 0644);
        Result<DocumentRoot, int> opened = DocumentRoot::open(root);
        if (!opened) {
            fail("cannot open the fixture root", root);
        }
        document_root.emplace(std::move(opened).value());
        handler.emplace(*document_root);
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

std::size_t content_length_of(std::string_view head)
{
    constexpr std::string_view kField = "\r\nContent-Length: ";
    const std::size_t at = head.find(kField);
    if (at == std::string_view::npos || head.find(kField, at + 1) != std::string_view::npos) {
        fail("an answer without exactly one Content-Length", head);
    }
    return std::strtoull(head.data() + at + kField.size(), nullptr, 10);
}

// The head must be whole lines of ASCII, every one ended by CRLF, none
// empty: the session ends it. A CR or LF from the request in a Location
// would split it; a raw UTF-8 name would reach the browser as Latin-1.
void check_head(std::string_view head)
{
    if (head.substr(0, 9) != "HTTP/1.1 " || head.size() < 2 ||
        head.substr(head.size() - 2) != "\r\n") {
        fail("an answer head that is not a status line and fields", head);
    }
    for (std::size_t i = 0; i < head.size(); ++i) {
        const auto c = static_cast<unsigned char>(head[i]);
        const bool line_end = c == '\r' && i + 1 < head.size() && head[i + 1] == '\n';
        if (line_end) {
            if (i + 3 < head.size() && head[i + 2] == '\r' && head[i + 3] == '\n') {
                fail("an empty line inside an answer head", head);
            }
            ++i;
            continue;
        }
        if (c < 0x20 || c >= 0x7f) {
            fail("a control character or a byte beyond ASCII inside an answer head", head);
        }
    }
}

void check_streamed_file(const Answer& answer, const Fixture& fixture)
{
    char link[PATH_MAX] = {};
    const std::string fd_path = "/proc/self/fd/" + std::to_string(answer.file.get());
    const ssize_t length = ::readlink(fd_path.c_str(), link, sizeof link - 1);
    if (length <= 0 ||
        std::string_view(link, std::size_t(length)).rfind(fixture.root + "/", 0) != 0) {
        fail("a streamed file outside the root", std::string_view(link));
    }
    struct stat status
    {
    };
    if (::fstat(answer.file.get(), &status) != 0 ||
        std::uint64_t(status.st_size) != answer.file_size) {
        fail("a streamed file whose size is not the promised one");
    }
}

// Beast's own framing of a request the screen accepted: the message must end
// exactly where the screen says it ends, with no body.
void check_beast_agrees(std::string_view block)
{
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(std::uint32_t(RequestScreen::kMaxHead + 2));
    parser.eager(true);
    boost::beast::error_code error;
    const std::size_t used =
        parser.put(boost::asio::const_buffer(block.data(), block.size()), error);
    if (error || !parser.is_done() || used != block.size()) {
        fail("a request the screen accepted frames differently in Beast", block);
    }
}

// A redirect names the directory that was asked for, with its slash added
// and the query as it was sent, by a path the server accepts.
void check_redirect(const ScreenedRequest& request, std::string_view head)
{
    constexpr std::string_view kField = "\r\nLocation: ";
    const std::size_t at = head.find(kField);
    if (at == std::string_view::npos) {
        fail("a redirect without a Location", head);
    }
    const std::size_t start = at + kField.size();
    const std::string_view location = head.substr(start, head.find('\r', start) - start);
    const std::string_view query = location.substr(std::min(location.find('?'), location.size()));
    const std::string decoded = percent_decode(location.substr(0, location.size() - query.size()));
    if (query != request.query || decoded != percent_decode(request.path) + "/") {
        fail("a redirect to another place than the directory asked for", head);
    }
    if (!is_acceptable_request_target(location) || !resolve_request_path(decoded)) {
        fail("a redirect to a target the server refuses", head);
    }
}

// The first request once more, its bytes arriving in two reads split where
// the input's last byte says: the outcome must not depend on the reads.
void check_reads_do_not_matter(std::string_view received, const NextRequest& whole)
{
    if (received.empty()) {
        return;
    }
    const std::size_t split = received.size() * static_cast<unsigned char>(received.back()) / 256;
    RequestScreen screen;
    NextRequest next = screen.next(received.substr(0, split));
    if (next.state == NextRequest::State::NeedMore) {
        next = screen.next(received);
    }
    if (next.state != whole.state || next.consumed != whole.consumed ||
        next.refusal != whole.refusal || next.request.head != whole.request.head ||
        next.request.keep_alive != whole.request.keep_alive ||
        next.request.path != whole.request.path || next.request.query != whole.request.query) {
        fail("a request read in two parts taken otherwise than whole", received);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fixture& fix = fixture();
    std::string_view received(reinterpret_cast<const char*>(data), size);
    RequestScreen screen;
    bool first = true;
    while (true) {
        const NextRequest next = screen.next(received);
        if (first) {
            check_reads_do_not_matter(received, next);
            first = false;
        }
        if (next.state == NextRequest::State::NeedMore) {
            return 0; // waits for more; the idle sweep ends it otherwise
        }
        if (next.state == NextRequest::State::Refused) {
            switch (next.refusal) {
            case Status::BadRequest:
            case Status::MethodNotAllowed:
            case Status::UriTooLong:
            case Status::RequestHeaderFieldsTooLarge:
            case Status::NotImplemented:
            case Status::HttpVersionNotSupported:
                break;
            default:
                fail("a refusal with an unexpected status", received);
            }
            return 0; // answered and closed: nothing more is read
        }
        if (next.consumed == 0 || next.consumed > received.size()) {
            fail("a request that takes no bytes or more than were sent", received);
        }
        const std::string_view block = received.substr(0, next.consumed);
        check_beast_agrees(block.substr(block.find_first_not_of("\r\n")));
        if (next.request.path.empty() || next.request.path.front() != '/') {
            fail("a request path that does not start with a slash", next.request.path);
        }

        const Answer answer = fix.handler->answer(next.request);
        if (!answer.reply.bytes) {
            fail("an answer without bytes");
        }
        check_head(answer.reply.head());
        if (answer.reply.status == Status::MovedPermanently) {
            check_redirect(next.request, answer.reply.head());
        }
        const std::size_t length = content_length_of(answer.reply.head());
        if (answer.kind == Answer::Kind::Whole && length != answer.reply.body().size()) {
            fail("a Content-Length that is not the body's length", answer.reply.head());
        }
        if (answer.kind == Answer::Kind::Streamed) {
            check_streamed_file(answer, fix);
        }
        if (answer.reply.body().find(kSecret) != std::string_view::npos) {
            fail("a byte from outside the root was served", received);
        }
        if (!keeps_connection(next.request, answer)) {
            return 0;
        }
        received.remove_prefix(next.consumed);
    }
}
