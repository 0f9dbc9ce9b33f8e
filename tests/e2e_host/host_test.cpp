// Start-up and the HTTP service of the real host, seen from outside.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace quillmere::e2e {
namespace {

// The fixture holds only a virtual display; tests that need an approved tablet on a LAN set one up
// themselves, as the host_on_a_lan tests below do.
class host_test : public testing::Test {
protected:
    virtual_display display;
};

TEST_F(host_test, asks_the_browser_to_open_the_hub_address_and_serves_it) {
    host_process host(display);
    // ASSERT_EQ on the size stops the test before opened[0] is read, so an empty result cannot
    // index out of range.
    auto opened = host.wait_opened(1);
    ASSERT_EQ(opened.size(), 1u);
    // Only loopback exists here, so the address falls back to 127.0.0.1.
    EXPECT_EQ(opened[0], "http://127.0.0.1:5555");
    http_response hub = http_get("/");
    EXPECT_EQ(hub.status, 200);
    EXPECT_EQ(hub.headers["content-type"], "text/html; charset=utf-8");
}

TEST_F(host_test, refuses_unknown_paths_and_wrong_methods) {
    host_process host(display);
    struct refusal {
        std::string method, target;
        int status;
        std::string allow;
    };
    // A known path with the wrong method gets 405 and an Allow header naming its one accepted
    // method; a path that differs only by a trailing slash or by letter case gets 404, so route
    // matching is exact. An empty allow means the header is not checked.
    const refusal cases[] = {
        {"GET", "/keyboard-action", 405, "POST"},
        {"GET", "/upload-file", 405, "POST"},
        {"POST", "/", 405, "GET"},
        {"POST", "/connect", 405, "GET"},
        {"DELETE", "/board-view", 405, "GET"},
        {"GET", "/board-view/", 404, ""},
        {"GET", "/Board-View", 404, ""},
        {"GET", "/favicon.ico", 404, ""},
        {"GET", "/keyboard-action/", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // The request is written raw so that methods such as DELETE go out exactly as given;
        // Content-Length: 0 and Connection: close let the host answer without waiting for more
        // bytes.
        http_response r = http_raw(c.method + " " + c.target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status);
        if (!c.allow.empty()) {
            EXPECT_EQ(r.headers["allow"], c.allow);
        }
    }
    // The query takes no part in choosing the route.
    EXPECT_EQ(http_get("/?anything=1&x").status, 200);
}

TEST(host_on_a_lan, status_reply_is_a_json_object_with_one_member) {
    lan_device tablet(1, true);
    virtual_display display;
    host_process host(display);
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet(tablet);
    http_response r = http_get("/connect");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // Comparing with a whole JSON object, not just one member, makes any extra member in the reply
    // fail the test.
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"status", "error"}}));
    http_response ok = http_get("/connect?tablet_ip=10.1.2.3:8080");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers["content-type"], "application/json");
    EXPECT_EQ(nlohmann::json::parse(ok.body), (nlohmann::json{{"status", "success"}}));
}

TEST_F(host_test, a_second_copy_fails_to_listen_and_the_first_keeps_serving) {
    host_process first(display);
    ASSERT_EQ(http_get("/board-view").status, 200);
    host_options options;
    options.wait_until_serving = false;
    // The second copy is expected to exit, so the harness must not wait for it to serve.
    host_process second(display, options);
    auto status = second.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    std::string err = second.stderr_text();
    EXPECT_NE(err.find("cannot listen on 0.0.0.0:5555: address in use"), std::string::npos) << err;
    // Exactly one newline means the error is the only line the second copy wrote.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The second copy's browser request still went out before it ended.
    EXPECT_EQ(second.wait_opened(1).size(), 1u);
    // A zero wait only polls; no exit status means the first copy is still running.
    EXPECT_FALSE(first.wait_exit(0ms).has_value());
    EXPECT_EQ(http_get("/board-view").status, 200);
}

TEST(host_on_a_lan, serves_http_when_another_program_holds_the_pointer_port) {
    lan_device tablet(1, true);
    virtual_display display;
    // Binding UDP port 5556 on any address before the host starts takes the port the pointer
    // listener needs, while TCP 5555 stays free.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5556);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Placing the pointer at 10,10 first gives a known spot, so a move to the centre would show.
    warp_pointer(display.name(), 10, 10);
    host_process host(display);
    EXPECT_EQ(http_get("/").status, 200);
    // The approved tablet's datagram finds no listener.
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet(tablet);
    // abs_move:0.5:0.5 would move the pointer to the middle of the display if anything listened;
    // after 200 ms it must still be at 10,10.
    send_datagram("abs_move:0.5:0.5");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pointer_position(display.name()), (point{10, 10}));
    EXPECT_FALSE(host.wait_exit(0ms).has_value());
    // The half start is not silent: one line names the port and the reason.
    const std::string line =
        "quillmere_host: cannot listen on 0.0.0.0:5556 (UDP): address in use; the pointer will not move\n";
    EXPECT_TRUE(wait_until([&] { return host.stderr_text() == line; }, 2s)) << host.stderr_text();
    EXPECT_EQ(http_get("/board-view").status, 200);
    // Checking again after another request shows that serving HTTP added no further output.
    EXPECT_EQ(host.stderr_text(), line);
    ::close(holder);
}

TEST(host_start, without_a_display_it_names_the_failure_and_exits_non_zero) {
    virtual_display display;
    host_options options;
    options.wait_until_serving = false;
    // DISPLAY is pointed at :9999, which the test expects no display to answer, overriding the
    // virtual one.
    options.extra_env["DISPLAY"] = ":9999";
    host_process host(display, options);
    auto status = host.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_EQ(host.stderr_text(), "quillmere_host: cannot open display :9999\n");
    // Neither port 5555 nor a browser request appears, so the failure comes before the host
    // listens or opens anything.
    EXPECT_FALSE(tcp_port_open(5555));
    EXPECT_TRUE(host.opened().empty());
}

} // namespace
} // namespace quillmere::e2e
