#include "responses.h"

#include "content_type.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <microhttpd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvik::httpd {

namespace {

// Files up to this size are answered from a copy read at request time: the
// redirect page is under 1 KiB and every picture of the kit fits, while a big
// download does not take the memory of a whole copy per client.
constexpr std::size_t kMaxInMemoryFileSize = std::size_t{256} * 1024;

// Room for a small file to have grown between fstat and the read, so that a
// page being rewritten usually still fits the first buffer.
constexpr std::size_t kSnapshotGrowthRoom = std::size_t{16} * 1024;

constexpr const char* kPlainTextType = "text/plain; charset=utf-8";

void add_common_headers(MHD_Response* response, const char* content_type)
{
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    // The page changes while the server runs (Start writes it, Stop blanks it).
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
}

// A heap buffer that libmicrohttpd can take over and free().
struct FreeDeleter
{
    void operator()(char* bytes) const { std::free(bytes); }
};
using MallocBuffer = std::unique_ptr<char, FreeDeleter>;

enum class Snapshot { Taken, TooLarge, Failed };

// Reads the whole file with a single pread into a buffer one byte larger than
// `capacity`: a regular-file read that returns less than asked for has met the
// end of the file as it was at that moment, whereas a second read could already
// see a rewritten file and splice two versions together.
Snapshot read_once(int fd, std::size_t capacity, MallocBuffer& bytes, std::size_t& length)
{
    bytes.reset(static_cast<char*>(std::malloc(capacity + 1)));
    if (!bytes) {
        return Snapshot::Failed;
    }
    ssize_t got = 0;
    do {
        got = ::pread(fd, bytes.get(), capacity + 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return Snapshot::Failed;
    }
    if (static_cast<std::size_t>(got) > capacity) {
        return Snapshot::TooLarge;
    }
    length = static_cast<std::size_t>(got);
    return Snapshot::Taken;
}

// A snapshot of a small file: first in a buffer sized by fstat, and if the file
// has grown past that (a page being rewritten), once more in the largest one.
Snapshot read_snapshot(int fd, std::uint64_t size_hint, MallocBuffer& bytes, std::size_t& length)
{
    const std::size_t first_capacity =
        std::min<std::uint64_t>(size_hint + kSnapshotGrowthRoom, kMaxInMemoryFileSize);
    const Snapshot first = read_once(fd, first_capacity, bytes, length);
    if (first != Snapshot::TooLarge || first_capacity == kMaxInMemoryFileSize) {
        return first;
    }
    return read_once(fd, kMaxInMemoryFileSize, bytes, length);
}

MHD_Response* make_streamed_response(OpenedFile& file)
{
    struct stat now
    {
    };
    if (::fstat(file.fd.get(), &now) != 0) {
        return nullptr;
    }
    // MHD closes the descriptor when the response is destroyed.
    MHD_Response* response =
        MHD_create_response_from_fd64(static_cast<std::uint64_t>(now.st_size), file.fd.get());
    if (response != nullptr) {
        file.fd.release();
    }
    return response;
}

const char* reason_text(unsigned int status)
{
    switch (status) {
    case MHD_HTTP_BAD_REQUEST:
        return "Bad Request\n";
    case MHD_HTTP_NOT_FOUND:
        return "Not Found\n";
    case MHD_HTTP_METHOD_NOT_ALLOWED:
        return "Method Not Allowed\n";
    case MHD_HTTP_SERVICE_UNAVAILABLE:
        return "Service Unavailable\n";
    default:
        return "Internal Server Error\n";
    }
}

} // namespace

MHD_Response* make_file_response(OpenedFile file)
{
    const std::string content_type(content_type_for(file.relative_path));
    MHD_Response* response = nullptr;
    MallocBuffer bytes;
    std::size_t length = 0;
    const Snapshot snapshot = file.size <= kMaxInMemoryFileSize
                                  ? read_snapshot(file.fd.get(), file.size, bytes, length)
                                  : Snapshot::TooLarge;
    if (snapshot == Snapshot::Failed) {
        return nullptr;
    }
    if (snapshot == Snapshot::Taken) {
        // libmicrohttpd frees the buffer with the response.
        char* buffer = bytes.release();
        response = MHD_create_response_from_buffer(length, buffer, MHD_RESPMEM_MUST_FREE);
        if (response == nullptr) {
            std::free(buffer);
        }
    } else {
        // Large, or grown past the limit meanwhile: streamed with the size it
        // has now (a big file cut during the reply ends the connection early).
        response = make_streamed_response(file);
    }
    if (response != nullptr) {
        add_common_headers(response, content_type.c_str());
    }
    return response;
}

MHD_Response* make_status_response(unsigned int status)
{
    const std::string body = reason_text(status);
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return nullptr;
    }
    add_common_headers(response, kPlainTextType);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    return response;
}

} // namespace zorvik::httpd
