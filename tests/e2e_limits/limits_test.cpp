// One device's share of the real host: a device that opens a thousand
// connections, or sends bodies it never finishes, leaves the host serving the
// tablet, the board and the other devices with bounded memory. The approved
// tablet is a device on a LAN-like link; the others are each an address of
// their own on loopback (127.0.0.N).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace quillmere::e2e {
namespace {

const std::string BOARD = "127.0.0.1";   // the host's own browser
const std::string STUDENT = "127.0.0.4"; // a student's phone watching the board

// The N-th of a crowd of devices, each address taking `per_address` of them.
std::string crowd_address(std::size_t n, std::size_t per_address) {
    return "127.0.0." + std::to_string(10 + n / per_address);
}

// Sends `raw` from `from` and reads one whole response (status 0: none).
http_response request_from(const std::string& from, const std::string& raw) {
    http_response response;
    tcp_connection c(5555, 5s, from);
    if (!c.connected() || !c.send_all(raw) || !c.read_head(response)) return {};
    c.read_body(response);
    return response;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nConnection: close\r\n\r\n";
}

// Whether the host has closed `c` (what it sent before is read away).
bool closed_by_host(tcp_connection& c) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The tablet, the board and a student are each served as usual.
void expect_everyone_served(const lan_device& tablet) {
    {
        talk_from from_tablet(tablet);
        EXPECT_EQ(http_post("/keyboard-action", "application/json", R"({"key":"shift"})").status, 200)
            << "the tablet";
    }
    EXPECT_EQ(request_from(BOARD, get("/")).status, 200) << "the board's hub page";
    EXPECT_EQ(request_from(BOARD, get("/devices")).status, 200) << "the board's devices page";
    EXPECT_EQ(request_from(STUDENT, get("/board-view")).status, 200) << "a student's live view page";
    tcp_connection viewer(5555, 5s, STUDENT);
    http_response head;
    std::string part;
    ASSERT_TRUE(viewer.send_all("GET /board-stream HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n\r\n"));
    ASSERT_TRUE(viewer.read_head(head));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(viewer.read_stream_until("\xff\xd9", part)) << "a whole frame reaches the student";
}

class limits_test : public testing::Test {
protected:
    void SetUp() override {
        // A thousand sockets here and as many in the host.
        rlimit files{4096, 4096};
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    lan_device tablet{1, true};
    virtual_display display;
};

TEST_F(limits_test, a_device_with_a_thousand_idle_connections_locks_nobody_out) {
    host_process host(display);
    ASSERT_EQ(approve(host, tablet), "");
    const std::string FLOODER = "127.0.0.2";
    std::vector<std::unique_ptr<tcp_connection>> flood;
    for (int i = 0; i < 1000; ++i) {
        flood.push_back(std::make_unique<tcp_connection>(5555, 5s, FLOODER));
        ASSERT_TRUE(flood.back()->connected()) << i;
    }
    // The host keeps the flooder's share and closes the rest at once.
    std::size_t kept = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            kept = static_cast<std::size_t>(
                std::count_if(flood.begin(), flood.end(), [](auto& c) { return !closed_by_host(*c); }));
            return kept <= MAX_CONNECTIONS_PER_ADDRESS;
        },
        5s))
        << kept << " of the flooder's connections kept";
    expect_everyone_served(tablet);
    // The flood renewed: its share is all it gets again.
    flood.clear();
    for (int i = 0; i < 1000; ++i) flood.push_back(std::make_unique<tcp_connection>(5555, 5s, FLOODER));
    expect_everyone_served(tablet);
    EXPECT_EQ(host.stderr_text(), "");
}

TEST_F(limits_test, unfinished_bodies_do_not_pile_up_in_memory) {
    host_process host(display);
    ASSERT_EQ(approve(host, tablet), "");
    ASSERT_EQ(request_from(BOARD, get("/")).status, 200);
    const long before = resident_kilobytes(host.pid());
    ASSERT_GT(before, 0);

    // 200 requests to routes that take no body, from a crowd of devices, each
    // declaring a 1 MiB body and sending all of it but its last byte.
    constexpr std::size_t BODY = 1 << 20;
    const std::string routes[] = {"GET / ", "GET /board-view ", "GET /board-stream ", "GET /?q=1 "};
    std::vector<std::unique_ptr<tcp_connection>> held;
    for (std::size_t i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<tcp_connection>(5555, 5s, crowd_address(i, MAX_CONNECTIONS_PER_ADDRESS)));
        const std::string head = routes[i % 4] + "HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nContent-Type: text/plain\r\n"
                                                 "Content-Length: " + std::to_string(BODY) + "\r\n\r\n";
        ASSERT_TRUE(held.back()->send_all(head + std::string(BODY - 1, 'x'))) << i;
    }
    // Every byte of them has reached the host (a connection's thread starts
    // slowly under a sanitizer on a busy machine: the wait is generous).
    EXPECT_TRUE(wait_until([&] { return thread_count(host.pid()) >= 200; }, 60s));
    std::this_thread::sleep_for(500ms);
    const long grown = resident_kilobytes(host.pid()) - before;
    RecordProperty("vm_rss_growth_kb", std::to_string(grown));
#if !defined(__SANITIZE_THREAD__)
    // 200 MiB when each body is kept; the connections' own threads and
    // buffers take a few tens of kilobytes each. (Under ThreadSanitizer each
    // thread's own shadow state outweighs that: not measured there.)
    EXPECT_LT(grown, 40 * 1024) << "VmRSS grew by " << grown << " kB";
#endif

    // The tablet's keyboard action declaring more than a keyboard request
    // needs is refused as soon as its head is in, before its body is sent.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        talk_from from_tablet(tablet);
        tcp_connection c(5555, 5s);
        ASSERT_TRUE(c.send_all("POST /keyboard-action HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(BODY) + "\r\n\r\n{\"text\": \""));
        http_response r;
        ASSERT_TRUE(c.read_head(r)) << "no answer before the body";
        EXPECT_EQ(r.status, 400);
    }
    expect_everyone_served(tablet);
    EXPECT_EQ(host.stderr_text(), "");
}

} // namespace
} // namespace quillmere::e2e
