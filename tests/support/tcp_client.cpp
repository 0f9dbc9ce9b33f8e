/*
 * Opens one blocking TCP socket per object and reads HTTP responses from it through a single byte
 * buffer. fill() is the only place that receives: it waits with poll for up to the timeout,
 * appends what arrived to buffer_ and records whether the wait ran out. Every read method consumes
 * buffer_ first and calls fill() for more. read_head goes before the body readers, because it sets
 * chunked_ and resets chunk_left_, which next_body_byte, read_stream and read_body use to
 * de-chunk. A process-wide route set by route_connections can send new connections through another
 * socket factory to another address.
 */
#include "tests/support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace quillmere::test_support {
namespace {

// The route of new connections (route_connections); unset, both are null.
std::atomic<int (*)(int)> route_socket{nullptr};
std::atomic<std::string (*)()> route_address{nullptr};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

// The pair is stored both set or both null, so a half-given route never applies; a constructor
// that loads between the two stores may see one null and then falls back to loopback.
void route_connections(connection_route route) {
    route_address.store(route.make_socket && route.address ? route.address : nullptr);
    route_socket.store(route.make_socket && route.address ? route.make_socket : nullptr);
}

tcp_connection::tcp_connection(int port, std::chrono::milliseconds timeout, const std::string& from)
    : timeout_(timeout) {
    const auto make_socket = route_socket.load();
    const auto address = route_address.load();
    // A connection from a chosen loopback address is made here, whatever the route.
    const bool routed = from.empty() && make_socket != nullptr && address != nullptr;
    // A routed socket comes from the route's factory as it is; the local one is IPv4 with
    // close-on-exec, so spawned children do not inherit it.
    fd_ = routed ? make_socket(SOCK_STREAM) : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // A `from` that is not a dotted IPv4 address, or that cannot be bound, leaves the object
        // unconnected with fd_ at -1 instead of throwing.
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close();
            return;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (routed)
        ::inet_pton(AF_INET, address().c_str(), &sa.sin_addr);
    else
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which is what connected() reports.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

tcp_connection::~tcp_connection() { close(); }

tcp_connection::tcp_connection(tcp_connection&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), timed_out_(other.timed_out_), buffer_(std::move(other.buffer_)),
      chunked_(other.chunked_), chunk_left_(other.chunk_left_) {
    // The moved-from object gives up the descriptor, so only one destructor closes it.
    other.fd_ = -1;
}

void tcp_connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool tcp_connection::send_all(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue; // a child's exit may interrupt
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

bool tcp_connection::fill() {
    timed_out_ = false;
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // The wait is the time left until the deadline, clamped at 0, so a passed deadline polls
        // once without blocking; after EINTR the wait is retried with the shorter remainder.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        // Only a poll that returns 0 marks a timeout; a recv of 0 (the peer closed) or an error
        // returns false with timed_out_ still false.
        if (ready == 0) timed_out_ = true;
        if (ready <= 0) return false;
        char chunk[65536];
        // One recv of up to 64 KiB per call: fill returns after the first data and does not wait
        // for more.
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string tcp_connection::read_some() {
    if (buffer_.empty() && !fill()) return "";
    std::string out;
    out.swap(buffer_);
    return out;
}

bool tcp_connection::read_exact(std::size_t n, std::string& out) {
    while (buffer_.size() < n)
        if (!fill()) return false;
    // Bytes beyond n stay in buffer_ for the next read.
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

std::string tcp_connection::read_to_end() {
    while (fill()) {
    }
    std::string out;
    out.swap(buffer_);
    return out;
}

bool tcp_connection::closed_within(std::chrono::milliseconds limit) {
    const auto saved = timeout_;
    // The limit is spent in fill() waits of whatever time is left, dropping any data; a close
    // gives true, a wait that runs out at the deadline gives false. timeout_ is restored
    // afterwards.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout_ = left;
        if (fill()) {
            buffer_.clear();
            continue;
        }
        closed = !timed_out_;
        break;
    }
    timeout_ = saved;
    return closed;
}

bool tcp_connection::read_head(http_response& head) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return false;
    std::string text = buffer_.substr(0, end);
    // Bytes after the blank line stay buffered as the start of the body.
    buffer_.erase(0, end + 4);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    // The status code starts at offset 9, after "HTTP/1.1 ": for example "HTTP/1.1 200 OK" gives
    // atoi("200 OK") = 200. A shorter line cannot hold it.
    if (line.rfind("HTTP/", 0) != 0 || line.size() < 12) return false;
    head.status = std::atoi(line.c_str() + 9);
    head.headers.clear();
    while (std::getline(lines, line)) {
        // getline splits on LF only, so each header line's CR is removed here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed; a repeated header name keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        head.headers[lower(line.substr(0, colon))] = value;
    }
    auto te = head.headers.find("transfer-encoding");
    chunked_ = te != head.headers.end() && lower(te->second).find("chunked") != std::string::npos;
    head.chunked = chunked_;
    chunk_left_ = 0;
    return true;
}

bool tcp_connection::read_line(std::string& line) {
    std::size_t eol;
    while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
    line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 2);
    return true;
}

bool tcp_connection::next_body_byte(char& c) {
    if (!chunked_) {
        if (buffer_.empty() && !fill()) return false;
        c = buffer_[0];
        buffer_.erase(0, 1);
        return true;
    }
    if (chunk_left_ == 0) {
        std::string line;
        // A chunk after the first is preceded by the CR LF ending the previous one.
        do
            if (!read_line(line)) return false;
        while (line.empty());
        // The size line is hex: "1a" is 26. strtoul stops at a ';' extension.
        chunk_left_ = std::strtoul(line.c_str(), nullptr, 16);
        // The trailer and the final CR LF after the zero-size line stay unread.
        if (chunk_left_ == 0) return false; // last chunk: the body ended
    }
    if (buffer_.empty() && !fill()) return false;
    c = buffer_[0];
    buffer_.erase(0, 1);
    --chunk_left_;
    return true;
}

bool tcp_connection::read_chunk(std::string& data) {
    data.clear();
    std::string line;
    if (!read_line(line)) return false;
    // Reads the size line straight from the buffer front without chunk_left_. For "0\r\n\r\n" it
    // reads nothing, then the CR LF, and returns true with empty data.
    const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
    std::string end;
    if (!read_exact(size, data) || !read_exact(2, end)) return false;
    return end == "\r\n";
}

bool tcp_connection::read_stream(std::size_t n, std::string& out) {
    if (!chunked_) return read_exact(n, out);
    out.reserve(out.size() + n);
    while (n > 0) {
        if (chunk_left_ > 0) {
            while (buffer_.empty())
                if (!fill()) return false;
            // Within a chunk, runs are copied up to the smallest of the request, the chunk's rest
            // and the buffered bytes. For example, n=100, chunk_left_=30 and 50 bytes buffered
            // take 30, and the next size line is then read byte by byte.
            std::size_t take = std::min({n, chunk_left_, buffer_.size()});
            out.append(buffer_, 0, take);
            buffer_.erase(0, take);
            chunk_left_ -= take;
            n -= take;
            continue;
        }
        char c;
        // At a chunk boundary, next_body_byte reads the next size line and returns one byte; at
        // the last chunk it returns false.
        if (!next_body_byte(c)) return false;
        out.push_back(c);
        --n;
    }
    return true;
}

bool tcp_connection::read_stream_until(const std::string& marker, std::string& out) {
    std::size_t start = out.size();
    for (;;) {
        // One byte at a time, checking only the tail, so a marker split across chunks is still
        // found; requiring marker.size() new bytes keeps earlier contents of `out` from matching.
        if (!read_stream(1, out)) return false;
        if (out.size() - start >= marker.size() &&
            out.compare(out.size() - marker.size(), marker.size(), marker) == 0)
            return true;
    }
}

bool tcp_connection::read_body(http_response& response) {
    if (chunked_) {
        char c;
        while (next_body_byte(c)) response.body.push_back(c);
        return true;
    }
    auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
        // The Content-Length bytes are appended to body; a value that does not parse gives 0.
        return read_exact(std::strtoull(length->second.c_str(), nullptr, 10), response.body);
    }
    // With neither header, the body runs until the peer closes or a wait times out.
    while (fill()) {
    }
    response.body += buffer_;
    buffer_.clear();
    return true;
}

void tcp_connection::shutdown_write() {
    // Half-close: the peer sees the end of input while this side can still read.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void tcp_connection::reset() {
    if (fd_ < 0) return;
    // Linger on with 0 seconds makes close() send RST and drop unsent data instead of ending with
    // FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

} // namespace quillmere::test_support
