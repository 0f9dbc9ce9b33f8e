// A raw TCP client for the tests and benchmarks: one blocking connection to
// 127.0.0.1 that speaks just enough HTTP/1.1 to read responses, chunks and
// endless stream bodies back byte for byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace quillmere::test_support {

using namespace std::chrono_literals;

struct http_response {
    int status = 0;                             // 0: no answer
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;                           // de-chunked
    bool chunked = false;                       // the head said Transfer-Encoding: chunked
};

// Where new connections come from and go to: `make_socket` gives a new
// socket of the type asked for (or -1), `address` the IPv4 address to connect
// to. Unset: a socket made here, to 127.0.0.1. The end-to-end harness sets it
// so that its connections can come from a device on a LAN-like network
// (tests/e2e/lan.h). Called on the thread that opens the connection.
struct connection_route {
    int (*make_socket)(int type) = nullptr;
    std::string (*address)() = nullptr;
};
void route_connections(connection_route route);

// A blocking TCP connection to 127.0.0.1 (or as route_connections says);
// every wait for data lasts at most the timeout. Closed when the object goes.
class tcp_connection {
public:
    // `from`: the local address to connect from; any 127.0.0.N is this
    // machine, so a test can be several devices (such a connection goes to
    // 127.0.0.1 whatever route_connections says). Empty: the system's choice.
    explicit tcp_connection(int port = 5555, std::chrono::milliseconds timeout = 5s, const std::string& from = {});
    ~tcp_connection();
    tcp_connection(tcp_connection&& other) noexcept;
    tcp_connection(const tcp_connection&) = delete;
    tcp_connection& operator=(const tcp_connection&) = delete;
    tcp_connection& operator=(tcp_connection&&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Whether the last read that failed waited in vain (rather than saw the
    // peer close).
    bool timed_out() const { return timed_out_; }

    bool send_all(std::string_view bytes);
    // Reads what is available (waits up to the timeout); "" on close or timeout.
    std::string read_some();
    // Reads until `n` bytes are buffered; false on close or timeout.
    bool read_exact(std::size_t n, std::string& out);
    // Everything until the peer closes (or a wait times out).
    std::string read_to_end();
    // Whether the peer closes within `limit`; what it sends before is dropped.
    bool closed_within(std::chrono::milliseconds limit);
    // Reads the status line and headers of one response.
    bool read_head(http_response& head);
    // Reads the rest of one response body after read_head (Content-Length,
    // chunked, or until close).
    bool read_body(http_response& response);
    // Reads one chunk of a chunked body after read_head, with the CR LF after
    // it; an empty `data` is the last chunk. False on close or timeout.
    bool read_chunk(std::string& data);
    // For an endless body (a stream): appends the next `n` body bytes,
    // de-chunked when the head said chunked; false on close or timeout.
    bool read_stream(std::size_t n, std::string& out);
    // Appends body bytes up to and including `marker`; false on close or timeout.
    bool read_stream_until(const std::string& marker, std::string& out);
    void shutdown_write();
    void reset(); // closes with RST (SO_LINGER 0)
    void close();

private:
    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    bool timed_out_ = false;
    std::string buffer_;
    bool chunked_ = false;
    std::size_t chunk_left_ = 0;
    bool fill();
    bool read_line(std::string& line);
    bool next_body_byte(char& c);
};

} // namespace quillmere::test_support
