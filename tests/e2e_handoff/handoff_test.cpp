// The file drop and "/connect" on the real host at a LAN-like address, as the
// teacher's approved tablet uses them: results read from the incoming folder
// and from the recording "xdg-open".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace quillmere::e2e {
namespace {

namespace fs = std::filesystem;

// The tablet's link carries the board's default route: the host finds 10.200.1.1.
const std::string HUB_URL = server_url("10.200.1.1");
// The devices page that came up when the tablet first asked.
const std::string DEVICES_URL = HUB_URL + "/devices";

// The "status" member of a status reply's body, or "" when it is no such reply.
std::string status_of(const std::string& body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || json.size() != 1 || !json.contains("status") || !json["status"].is_string()) return "";
    return json["status"].get<std::string>();
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

http_response upload(const std::string& filename, const std::string& content) {
    std::string content_type;
    const std::string body = multipart_body("file", filename, content, content_type);
    return http_post("/upload-file", content_type, body);
}

class handoff_test : public testing::Test {
protected:
    // The host opens its hub address at start and the devices page when the
    // tablet first asks; later openings follow them.
    static void wait_started(const host_process& host) {
        ASSERT_EQ(host.wait_opened(2), (std::vector<std::string>{HUB_URL, DEVICES_URL}));
    }

    // Approves the tablet for `host` the way the teacher does; the test then
    // talks from the tablet.
    // With `opener`, the hub's opener (which runs on its own) first records
    // its page, so the devices page's opener cannot record before it.
    void approve_tablet(const host_process& host, bool opener = true) {
        if (opener) {
            ASSERT_EQ(host.wait_opened(1), std::vector<std::string>{HUB_URL});
        }
        ASSERT_EQ(approve(host, tablet), "");
        from_tablet.emplace(tablet);
    }

    lan_device tablet{1, true};
    virtual_display display;
    std::optional<talk_from> from_tablet;
};

TEST_F(handoff_test, upload_is_stored_byte_for_byte_inside_the_folder_and_opened) {
    host_process host(display);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host));
    wait_started(host);
    const std::string content = random_bytes(5 << 20, 1) + "\r\n--boundary--\r\n";
    http_response r = upload("../unit 4/Übung 3 – Brüche.pdf", content);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(status_of(r.body), "success");
    const fs::path stored = host.incoming() / "Übung 3 – Brüche.pdf";
    EXPECT_EQ(file_content(stored), content);
    EXPECT_EQ(names_in(host.incoming()), std::vector<std::string>{"Übung 3 – Brüche.pdf"});
    // The reply came after the opener had run, with the stored path alone.
    EXPECT_EQ(host.opened(), (std::vector<std::string>{HUB_URL, DEVICES_URL, stored.string()}));

    // The same name again replaces the file.
    EXPECT_EQ(upload("Übung 3 – Brüche.pdf", "v2").status, 200);
    EXPECT_EQ(file_content(stored), "v2");
}

TEST_F(handoff_test, runnable_files_are_stored_but_not_opened) {
    host_process host(display);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host));
    wait_started(host);
    const std::string program = file_content("/bin/true");
    ASSERT_TRUE(program.starts_with("\x7f" "ELF"));
    const std::pair<std::string, std::string> cases[] = {
        {"worksheet.pdf", program},  // a renamed program
        {"setup.sh", "echo hi\n"},
        {"Tool.AppImage", "x"},
        {"notes.txt", "#!/bin/sh\necho hi\n"},
    };
    for (const auto& [name, content] : cases) {
        EXPECT_EQ(upload(name, content).status, 200) << name;
        const fs::path stored = host.incoming() / name;
        EXPECT_EQ(file_content(stored), content) << name;
        EXPECT_NE(::access(stored.c_str(), X_OK), 0) << name << " is executable";
    }
    EXPECT_EQ(host.opened(), (std::vector<std::string>{HUB_URL, DEVICES_URL}));
}

TEST_F(handoff_test, without_opener_the_file_is_kept_and_the_reply_is_500) {
    host_options options;
    options.install_opener = false;
    host_process host(display, options);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host, false));
    http_response r = upload("plan.pdf", "kept");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(status_of(r.body), "error");
    EXPECT_EQ(file_content(host.incoming() / "plan.pdf"), "kept");
}

TEST_F(handoff_test, opener_that_fails_still_gives_success) {
    host_options options;
    options.opener_tail = "exit 1";
    host_process host(display, options);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host));
    wait_started(host);
    EXPECT_EQ(upload("plan.pdf", "x").status, 200);
    EXPECT_EQ(host.wait_opened(3).size(), 3u);
}

TEST_F(handoff_test, an_opener_that_stays_open_holds_the_reply_only_a_few_seconds_and_is_reaped) {
    // As xdg-open's generic mode does: the application runs in the foreground
    // until the teacher closes the document.
    constexpr auto OPEN_FOR = 12s;
    host_options options;
    options.opener_tail = "sleep " + std::to_string(OPEN_FOR.count());
    host_process host(display, options);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host));
    wait_started(host);
    const auto asked = std::chrono::steady_clock::now();
    const http_response r = upload("slides.pdf", "slides"); // the client gives up after 10 s
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(status_of(r.body), "success");
    EXPECT_EQ(file_content(host.incoming() / "slides.pdf"), "slides");
    EXPECT_EQ(host.wait_opened(3).back(), (host.incoming() / "slides.pdf").string());
    EXPECT_GE(took, 2s) << "the opener is given a few seconds";
    EXPECT_LT(took, OPEN_FOR - 2s) << "the reply waited for the opener to end";
    // Once the openers (the hub's, the devices page's and the file's) end, they are
    // reaped: no child, zombie or not, stays behind.
    EXPECT_FALSE(child_processes(host.pid()).empty()) << "the file's opener still runs";
    EXPECT_TRUE(wait_until([&] { return child_processes(host.pid()).empty(); }, OPEN_FOR + 3s))
        << child_processes(host.pid()).size() << " children left";
}

TEST_F(handoff_test, upload_cut_off_midway_leaves_the_earlier_file_and_no_temporary_file) {
    host_process host(display);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host));
    ASSERT_EQ(upload("plan.pdf", "the good version").status, 200);
    std::string content_type;
    const std::string body = multipart_body("file", "plan.pdf", random_bytes(4 << 20, 2), content_type);
    {
        tcp_connection connection;
        ASSERT_TRUE(connection.send_all("POST /upload-file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                        content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body.substr(0, body.size() / 2)));
        ASSERT_TRUE(wait_until([&] { return any_temp_file(host.incoming()); }));
        connection.reset();
    }
    EXPECT_TRUE(wait_until([&] { return !any_temp_file(host.incoming()); }));
    EXPECT_EQ(file_content(host.incoming() / "plan.pdf"), "the good version");
    EXPECT_EQ(names_in(host.incoming()), std::vector<std::string>{"plan.pdf"});
}

TEST_F(handoff_test, request_without_file_part_gets_500_and_no_folder) {
    host_process host(display);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host));
    std::string content_type;
    const std::string body = multipart_body("document", "a.pdf", "x", content_type);
    EXPECT_EQ(http_post("/upload-file", content_type, body).status, 500);
    EXPECT_FALSE(fs::exists(host.home() / "Desktop"));
}

TEST_F(handoff_test, connect_opens_the_named_page) {
    host_process host(display);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host));
    wait_started(host);
    const std::pair<std::string, std::string> cases[] = {
        {"192.168.0.23:8000", "http://192.168.0.23:8000"},
        {"https%3A%2F%2Fexample.org%2Fboard", "https://example.org/board"},
        {"HTTP://x.y", "http://HTTP://x.y"},
        {"httpserver.local", "http://httpserver.local"},
        {"http%2F..%2F..%2Fnotes.desktop", "http://http/../../notes.desktop"},
        {"%20", "http:// "},
    };
    std::vector<std::string> expected{HUB_URL, DEVICES_URL};
    for (const auto& [query, url] : cases) {
        http_response r = http_get("/connect?tablet_ip=" + query);
        EXPECT_EQ(r.status, 200) << query;
        EXPECT_EQ(status_of(r.body), "success") << query;
        expected.push_back(url);
        EXPECT_EQ(host.wait_opened(expected.size()), expected) << query;
    }
    for (const std::string target : {"/connect", "/connect?tablet_ip="}) {
        http_response r = http_get(target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(status_of(r.body), "error") << target;
    }
    EXPECT_EQ(host.opened(), expected);
}

TEST_F(handoff_test, connect_without_browser_still_gives_success) {
    host_options options;
    options.install_opener = false;
    host_process host(display, options);
    ASSERT_NO_FATAL_FAILURE(approve_tablet(host, false));
    EXPECT_EQ(http_get("/connect?tablet_ip=10.1.2.3").status, 200);
}

} // namespace
} // namespace quillmere::e2e
