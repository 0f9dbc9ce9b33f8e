// Hostile HTTP input against the real host: malformed, oversized and
// smuggling requests each get a clean 4xx or 5xx (or a closed connection),
// the host stays alive with bounded memory, and the next request is served.
// A request's body is never taken for a request of its own. The requests come
// from the teacher's approved tablet on a LAN-like network, so the control
// routes read what they are sent (tests/e2e/lan.h).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace quillmere::e2e {
namespace {

// What came back on one connection.
struct exchange_result {
    std::vector<int> statuses;              // every response, in order
    std::vector<std::string> content_types; // of each response
    bool closed = false;                    // the host closed (or reset) the connection
    bool timed_out = false;                 // neither closed nor answered in time
};

// Parses the complete responses in `bytes` (each with Content-Length, as all
// of the host's non-stream replies have).
void parse_responses(const std::string& bytes, exchange_result& result) {
    std::size_t at = 0;
    for (;;) {
        const auto end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos || bytes.compare(at, 5, "HTTP/") != 0) return;
        const std::string head = bytes.substr(at, end - at);
        result.statuses.push_back(std::atoi(head.c_str() + 9));
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t length = 0;
        if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
            length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
        std::string type;
        if (auto ct = lower.find("\r\ncontent-type:"); ct != std::string::npos) {
            type = lower.substr(ct + 15, lower.find("\r\n", ct + 2) - ct - 15);
            type.erase(0, type.find_first_not_of(' '));
        }
        result.content_types.push_back(type);
        at = end + 4 + length;
    }
}

// Sends `bytes` while reading whatever comes back (the host may answer and
// close before it has read everything), optionally half-closes, then reads
// until the host closes the connection or `timeout` passes.
exchange_result exchange(const std::string& bytes, bool half_close, std::chrono::milliseconds timeout = 8s) {
    exchange_result result;
    tcp_connection c(5555, timeout);
    if (!c.connected()) {
        result.closed = true;
        return result;
    }
    const int fd = c.fd();
    std::string received;
    std::size_t sent = 0;
    bool sending = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!sending && half_close) {
            ::shutdown(fd, SHUT_WR);
            half_close = false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                result.closed = true;
                break;
            }
        }
        if (sending && (p.revents & POLLOUT)) {
            const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, 256 * 1024);
            const ssize_t n = ::send(fd, bytes.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK) sending = false; // the host stopped reading
            if (sent == bytes.size()) sending = false;
        }
    }
    parse_responses(received, result);
    return result;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// ---- the requests ----

const std::string HOST_LINE = "Host: 127.0.0.1:5555\r\n";

// A request that would act if it were ever served: it asks the host's
// browser to open an address nobody else uses.
const std::string SMUGGLED_MARK = "10.66.66.66";
const std::string SMUGGLED = "GET /connect?tablet_ip=" + SMUGGLED_MARK + " HTTP/1.1\r\n" + HOST_LINE + "\r\n";
// An ordinary request that ends the connection after its answer.
const std::string FOLLOW_UP = "GET /board-view HTTP/1.1\r\n" + HOST_LINE + "Connection: close\r\n\r\n";

std::string with_length(const std::string& start, const std::string& body) {
    return start + HOST_LINE + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string repeated(const std::string& piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

std::string hex(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

std::string gzip_json() {
    // {"text": "gz"} compressed with gzip.
    static const unsigned char bytes[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56,
                                          0x2a, 0x49, 0xad, 0x28, 0x51, 0xb2, 0x52, 0x50, 0x4a, 0xaf, 0x52, 0xaa,
                                          0x05, 0x00, 0x6d, 0x57, 0xac, 0x94, 0x0e, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string upload_start(const std::string& content_type) {
    return "POST /upload-file HTTP/1.1\r\n" + HOST_LINE + "Content-Type: " + content_type + "\r\n";
}

std::string file_part_head(const std::string& boundary, const std::string& disposition) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

struct hostile_case {
    hostile_case(const char* what_, std::string bytes_, bool half_close_ = false, int first_low_ = 400,
                 bool follow_up_ = false, std::string no_file_ = {})
        : what(what_), bytes(std::move(bytes_)), half_close(half_close_), first_low(first_low_),
          follow_up(follow_up_), no_file(std::move(no_file_)) {}
    const char* what;
    std::string bytes;
    bool half_close; // the client stops sending after its bytes
    int first_low;   // the first answer's status lies in first_low .. 599
    // The bytes end with FOLLOW_UP: if it is answered, it is the page.
    bool follow_up;
    // A file that must not be in the incoming folder afterwards.
    std::string no_file;
};

std::vector<hostile_case> hostile_cases() {
    const std::string close = "Connection: close\r\n";
    const std::string keyboard = "POST /keyboard-action HTTP/1.1\r\nContent-Type: application/json\r\n" + close;
    const std::string B = "hostileBoundary";
    std::string many_headers = "GET /board-view HTTP/1.1\r\n" + HOST_LINE;
    for (int i = 0; i < 100000; ++i) many_headers += "X-Many-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";

    return {
        {"oversized request line",
         "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + HOST_LINE + close + "\r\n"},
        {"oversized query on an acting route",
         "GET /connect?tablet_ip=" + std::string(200000, '1') + " HTTP/1.1\r\n" + HOST_LINE + close + "\r\n"},
        {"one oversized header", "GET /board-view HTTP/1.1\r\n" + HOST_LINE + "X-Big: " +
                                     std::string(200000, 'h') + "\r\n" + close + "\r\n"},
        {"100,000 headers", many_headers},
        {"header line without a colon", "GET /board-view HTTP/1.1\r\n" + HOST_LINE + "NoColonHere\r\n" + close + "\r\n"},
        {"binary request line", std::string("\x01\x02\x00\xff / HTTP/1.1\r\n", 17) + HOST_LINE + close + "\r\n"},
        // The bytes after the body are the next request; these are none.
        {"body longer than its Content-Length",
         with_length(keyboard.substr(0, keyboard.size() - close.size()), "{}") + "{\"text\": \"more\"}\r\n\r\n",
         false, 200},
        {"body shorter than its Content-Length",
         keyboard + HOST_LINE + "Content-Length: 100\r\n\r\n{\"text\": \"x\"}", true},
        {"upload body shorter than its Content-Length",
         upload_start("multipart/form-data; boundary=" + B) + close + "Content-Length: 1000000\r\n\r\n" +
             file_part_head(B, "name=\"file\"; filename=\"short.txt\"") + "only this much",
         true, 400, false, "short.txt"},
        {"Content-Length that is not a number", keyboard + HOST_LINE + "Content-Length: 12abc\r\n\r\n{}"},
        {"negative Content-Length", keyboard + HOST_LINE + "Content-Length: -5\r\n\r\n{}"},
        {"Content-Length beyond 64 bits",
         keyboard + HOST_LINE + "Content-Length: 99999999999999999999999\r\n\r\n{}"},
        // Framing that two readers could take differently is refused, and
        // the connection is not read on as if the body had been.
        {"two different Content-Lengths",
         "POST /keyboard-action HTTP/1.1\r\nContent-Type: application/json\r\n" + HOST_LINE +
             "Content-Length: 2\r\nContent-Length: " + std::to_string(2 + SMUGGLED.size()) + "\r\n\r\n{}" +
             SMUGGLED + FOLLOW_UP,
         false, 400, true},
        {"Content-Length beside chunked",
         "POST /keyboard-action HTTP/1.1\r\nContent-Type: application/json\r\n" + HOST_LINE +
             "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + SMUGGLED +
             FOLLOW_UP,
         false, 400, true},
        {"transfer coding other than chunked",
         "POST /keyboard-action HTTP/1.1\r\nContent-Type: application/json\r\n" + HOST_LINE +
             "Transfer-Encoding: gzip, chunked\r\n\r\n" + hex(gzip_json().size()) + "\r\n" + gzip_json() +
             "\r\n0\r\n\r\n" + FOLLOW_UP,
         false, 400, true},
        {"chunk size not hexadecimal", keyboard + HOST_LINE + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
        {"negative chunk size", keyboard + HOST_LINE + "Transfer-Encoding: chunked\r\n\r\n-2\r\n{}\r\n0\r\n\r\n"},
        {"chunk size beyond 64 bits",
         keyboard + HOST_LINE + "Transfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFFFFFF\r\n{}\r\n0\r\n\r\n"},
        {"chunk longer than its size",
         keyboard + HOST_LINE + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}garbage\r\n0\r\n\r\n"},
        {"chunk shorter than its size", keyboard + HOST_LINE + "Transfer-Encoding: chunked\r\n\r\n400\r\n{}\r\n0\r\n\r\n",
         true},
        {"chunked body over the buffered limit",
         keyboard + HOST_LINE + "Transfer-Encoding: chunked\r\n\r\n" +
             repeated("4000\r\n" + std::string(0x4000, ' ') + "\r\n", 3 << 20) + "0\r\n\r\n"},
        {"keyboard body over the buffered limit",
         with_length(keyboard, "{\"text\": \"" + std::string(3 << 20, 'a') + "\"}")},
        {"multipart with no boundary",
         with_length(upload_start("multipart/form-data") + close,
                     file_part_head(B, "name=\"file\"; filename=\"noboundary.txt\"") + "x\r\n--" + B + "--\r\n"),
         false, 400, false, "noboundary.txt"},
        {"multipart with an empty boundary",
         with_length(upload_start("multipart/form-data; boundary=") + close,
                     file_part_head("", "name=\"file\"; filename=\"emptyboundary.txt\"") + "x\r\n----\r\n"),
         false, 400, false, "emptyboundary.txt"},
        {"boundary that never ends",
         with_length(upload_start("multipart/form-data; boundary=" + B) + close,
                     file_part_head(B, "name=\"file\"; filename=\"endless.txt\"") + std::string(20 << 20, 'e')),
         false, 400, false, "endless.txt"},
        {"boundary that never ends, chunked",
         upload_start("multipart/form-data; boundary=" + B) + close + HOST_LINE +
             "Transfer-Encoding: chunked\r\n\r\n" +
             repeated("10000\r\n" + std::string(0x10000, 'f') + "\r\n", 4 << 20) + "0\r\n\r\n",
         false, 400, false, "endless.txt"},
        {"file part with no filename",
         with_length(upload_start("multipart/form-data; boundary=" + B) + close,
                     file_part_head(B, "name=\"file\"") + "content\r\n--" + B + "--\r\n")},
        {"part head longer than the reader's buffer",
         with_length(upload_start("multipart/form-data; boundary=" + B) + close,
                     "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                         std::string(100000, 'n') + "\"\r\n\r\ncontent\r\n--" + B + "--\r\n")},
        {"gzip-encoded keyboard body",
         with_length(keyboard + "Content-Encoding: gzip\r\n", gzip_json())},
        {"gzip-encoded upload",
         with_length(upload_start("multipart/form-data; boundary=" + B) + close + "Content-Encoding: gzip\r\n",
                     gzip_json() + gzip_json())},
        // Pipelined requests after one that is refused before its body is read:
        // the body, which is itself a request, must never be served.
        {"request after a 404 with a body",
         with_length("POST /no-such-route HTTP/1.1\r\n", SMUGGLED) + FOLLOW_UP, false, 400, true},
        {"request after a 405 with a body",
         with_length("POST /connect HTTP/1.1\r\n", SMUGGLED) + FOLLOW_UP, false, 400, true},
        {"request after a 405 with a chunked body",
         "PUT /upload-file HTTP/1.1\r\n" + HOST_LINE + "Transfer-Encoding: chunked\r\n\r\n" +
             hex(SMUGGLED.size()) + "\r\n" + SMUGGLED + "\r\n0\r\n\r\n" +
             FOLLOW_UP,
         false, 400, true},
        {"request after a 404 that expected to continue",
         "POST /no-such-route HTTP/1.1\r\n" + HOST_LINE + "Expect: 100-continue\r\nContent-Length: " +
             std::to_string(SMUGGLED.size()) + "\r\n\r\n" + SMUGGLED + FOLLOW_UP,
         false, 400, true},
        {"request after a refused foreign page's upload",
         with_length(upload_start("multipart/form-data; boundary=" + B) + "Origin: http://evil.example\r\n",
                     SMUGGLED) +
             FOLLOW_UP,
         false, 400, true},
        {"request after a keyboard body over the limit",
         with_length(keyboard.substr(0, keyboard.size() - close.size()), repeated(SMUGGLED, 2 << 20)) + FOLLOW_UP,
         false, 400, true},
        {"request after an unreadable keyboard body",
         with_length(keyboard.substr(0, keyboard.size() - close.size()), "{not json") + FOLLOW_UP, false, 400, true},
        {"request after a GET with a body",
         with_length("GET /board-view HTTP/1.1\r\n", SMUGGLED) + FOLLOW_UP, false, 200, true},
    };
}

class hostile_http_test : public testing::Test {
protected:
    lan_device tablet{1, true};
    virtual_display display;
};

TEST_F(hostile_http_test, each_gets_a_clean_refusal_and_the_host_serves_on) {
    host_process host(display);
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet(tablet);
    ASSERT_EQ(http_get("/board-view").status, 200);
    const long rss_before = resident_kilobytes(host.pid());
    ASSERT_GT(rss_before, 0);

    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        const exchange_result r = exchange(c.bytes, c.half_close);
        std::string outcome;
        for (int status : r.statuses) outcome += std::to_string(status) + " ";
        RecordProperty(c.what, outcome + (r.closed ? "closed" : "open"));
        EXPECT_FALSE(r.timed_out) << "the host neither answered nor closed the connection";
        if (r.statuses.empty()) {
            EXPECT_TRUE(r.closed) << "no answer";
        } else {
            EXPECT_GE(r.statuses[0], c.first_low);
            EXPECT_LE(r.statuses[0], 599);
            // After the first reply only the follow-up may be served; any
            // other answer is a refusal.
            EXPECT_LE(r.statuses.size(), 2u);
            if (r.statuses.size() >= 2 && c.follow_up) {
                EXPECT_EQ(r.statuses[1], 200);
                EXPECT_EQ(r.content_types[1].rfind("text/html", 0), 0u) << r.content_types[1];
            } else if (r.statuses.size() >= 2) {
                EXPECT_GE(r.statuses[1], 400);
                EXPECT_LE(r.statuses[1], 599);
            }
        }
        ASSERT_TRUE(alive(host.pid()));
        ASSERT_FALSE(host.wait_exit(0ms).has_value());
        EXPECT_EQ(http_get("/board-view").status, 200);
        if (!c.no_file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(host.incoming() / c.no_file));
        }
    }

    // No smuggled request was ever acted on.
    for (const auto& opened : host.opened()) EXPECT_EQ(opened.find(SMUGGLED_MARK), std::string::npos) << opened;
    const long rss_after = resident_kilobytes(host.pid());
    RecordProperty("vm_rss_growth_kb", std::to_string(rss_after - rss_before));
    EXPECT_LT(rss_after - rss_before, 50 * 1024) << "VmRSS " << rss_before << " kB before, " << rss_after
                                                 << " kB after";
    // A normal upload still works whole.
    std::string type;
    const std::string body = multipart_body("file", "after.txt", "still here", type);
    EXPECT_EQ(http_post("/upload-file", type, body).status, 200);
}

} // namespace
} // namespace quillmere::e2e
