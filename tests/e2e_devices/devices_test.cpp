// Device approval seen from real devices on a LAN-like network: the host runs
// in the test's namespace at 10.200.1.1, each device is a namespace of its own
// joined to it by a veth pair (tests/e2e/lan.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fstream>
#include <thread>

#include "host/device_names.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

extern char** environ;

namespace quillmere::e2e {
namespace {

// The host finds 10.200.1.1 (the tablet's link carries the default route).
const std::string BOARD = "10.200.1.1";
const std::string SERVER_URL = server_url(BOARD);
const std::string DEVICES_URL = SERVER_URL + "/devices";
// Whether `body` is the status reply "error" (spacing aside).
bool is_error_reply(std::string body) {
    body.erase(std::remove(body.begin(), body.end(), ' '), body.end());
    return body == "{\"status\":\"error\"}";
}
// The page a refused /connect would have opened.
const std::string REFUSED_PAGE = "http://10.6.6.6:8080";
const std::map<std::string, std::string> OWN_ORIGIN = {{"Origin", "http://127.0.0.1:5555"}};
// Datagrams on a veth link are handled within microseconds; a refused one has
// surely been handled after this.
constexpr auto DATAGRAM_SETTLE = 300ms;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::size_t prompts_in(const std::vector<std::string>& opened) {
    return static_cast<std::size_t>(std::count(opened.begin(), opened.end(), DEVICES_URL));
}

// The devices page as the board's browser shows it.
std::string devices_page() {
    talk_from board("127.0.0.1");
    return http_get("/devices").body;
}

class devices_test : public testing::Test {
protected:
    // Devices first: the host finds its address when it starts.
    lan_device tablet{1, true};
    lan_device other{2};
    virtual_display display;

    // The secret as the devices page, seen from the host, carries it.
    std::string scrape_secret() {
        talk_from board("127.0.0.1");
        http_response page = http_get("/devices");
        const std::string marker = "name=\"secret\" value=\"";
        std::size_t at = page.body.find(marker);
        if (page.status != 200 || at == std::string::npos) return "";
        at += marker.size();
        return page.body.substr(at, page.body.find('"', at) - at);
    }

    http_response decide(const std::string& action, const std::string& address, const std::string& secret,
                         const std::map<std::string, std::string>& headers = OWN_ORIGIN) {
        talk_from board("127.0.0.1");
        return http_post("/devices", "application/x-www-form-urlencoded",
                         "secret=" + secret + "&action=" + action + "&address=" + address, headers);
    }

    // Asserts each control route refuses the current talker with 403 and
    // acts on nothing, and that its pointer datagram does nothing.
    void expect_refused(host_process& host) {
        http_response key = http_post("/keyboard-action", "application/json", R"({"text":"x"})");
        EXPECT_EQ(key.status, 403);
        EXPECT_TRUE(is_error_reply(key.body)) << key.body;
        std::string content_type;
        std::string body = multipart_body("file", "notes.txt", "must not be stored", content_type);
        http_response upload = http_post("/upload-file", content_type, body);
        EXPECT_EQ(upload.status, 403);
        EXPECT_TRUE(is_error_reply(upload.body)) << upload.body;
        EXPECT_EQ(http_get("/connect?tablet_ip=" + REFUSED_PAGE.substr(7)).status, 403);
        EXPECT_TRUE(!std::filesystem::exists(host.incoming()) || std::filesystem::is_empty(host.incoming()));
        point before = pointer_position(display.name());
        send_datagram(before.x < 400 ? "abs_move:0.9:0.9" : "abs_move:0.1:0.1");
        std::this_thread::sleep_for(DATAGRAM_SETTLE);
        EXPECT_EQ(pointer_position(display.name()), before);
        std::vector<std::string> opened = host.opened();
        EXPECT_EQ(std::count(opened.begin(), opened.end(), REFUSED_PAGE), 0);
    }
};

TEST_F(devices_test, a_device_is_served_only_while_the_teacher_allows_it) {
    host_process host(display);
    ASSERT_EQ(host.wait_opened(1), std::vector<std::string>{SERVER_URL});
    auto began = std::chrono::steady_clock::now();

    // Unknown: refused everywhere; the teacher is asked once.
    {
        talk_from from(tablet);
        expect_refused(host);
    }
    EXPECT_EQ(host.wait_opened(2), (std::vector<std::string>{SERVER_URL, DEVICES_URL}));
    EXPECT_NE(devices_page().find("Allow 10.200.1.2 to control this computer?"), std::string::npos);

    // The devices page is the host's alone.
    std::string secret = scrape_secret();
    ASSERT_EQ(secret.size(), 64u);
    {
        talk_from from(tablet);
        EXPECT_EQ(http_get("/devices").status, 404);
        EXPECT_EQ(http_post("/devices", "application/x-www-form-urlencoded",
                            "action=allow&address=10.200.1.2&secret=" + secret, {{"Origin", SERVER_URL}})
                      .status,
                  404);
    }

    // Approval needs the secret and the host's own origin.
    EXPECT_EQ(decide("allow", tablet.device_address, "").status, 403);
    EXPECT_EQ(decide("allow", tablet.device_address, std::string(64, '0')).status, 403);
    EXPECT_EQ(decide("allow", tablet.device_address, secret, {{"Origin", "http://evil.example"}}).status, 403);
    EXPECT_EQ(decide("allow", tablet.device_address, secret, {}).status, 403);
    {
        talk_from from(tablet);
        EXPECT_EQ(http_get("/connect?tablet_ip=" + REFUSED_PAGE.substr(7)).status, 403);
    }

    // Allowed: the same device is served.
    http_response allowed = decide("allow", tablet.device_address, secret);
    EXPECT_EQ(allowed.status, 303);
    EXPECT_EQ(allowed.headers["location"], "/devices");
    {
        talk_from from(tablet);
        EXPECT_EQ(http_get("/connect?tablet_ip=10.9.9.9:8080").status, 200);
        EXPECT_EQ(host.wait_opened(3).back(), "http://10.9.9.9:8080");
        send_datagram("abs_move:0.1:0.1");
        EXPECT_EQ(wait_pointer(display.name(), {80, 60}), (point{80, 60}));
        std::string content_type;
        std::string body = multipart_body("file", "notes.txt", "kept", content_type);
        EXPECT_EQ(http_post("/upload-file", content_type, body).status, 200);
        EXPECT_TRUE(std::filesystem::exists(host.incoming() / "notes.txt"));
        std::filesystem::remove(host.incoming() / "notes.txt");
    }

    // A second device is refused while the first is approved.
    {
        talk_from from(other);
        expect_refused(host);
    }
    {
        talk_from from(tablet);
        EXPECT_EQ(http_get("/connect?tablet_ip=10.9.9.9:8080").status, 200);
    }

    // Denied: refused again. Then removed: refused again (and pending anew).
    EXPECT_EQ(decide("deny", tablet.device_address, secret).status, 303);
    {
        talk_from from(tablet);
        expect_refused(host);
    }
    EXPECT_EQ(decide("remove", tablet.device_address, secret).status, 303);
    {
        talk_from from(tablet);
        expect_refused(host);
    }
    EXPECT_NE(devices_page().find("Allow 10.200.1.2 to control"), std::string::npos);
    // Every device after the first came within ten seconds of the prompt:
    // nobody asked the browser again.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    if (seconds < 10) {
        EXPECT_EQ(prompts_in(host.opened()), 1u);
    }
}

TEST_F(devices_test, the_board_itself_gets_no_control_whatever_it_sends) {
    host_process host(display);
    host.wait_opened(1);
    const std::string connect = "/connect?tablet_ip=" + REFUSED_PAGE.substr(7);
    // From loopback and from the board's own LAN address, plain (as the
    // tablet app sends) or with what a browser would send.
    const std::map<std::string, std::string> sent[] = {
        {},
        {{"Origin", "http://127.0.0.1:5555"}},
        {{"Origin", SERVER_URL}, {"Sec-Fetch-Site", "same-origin"}},
        {{"Origin", "http://evil.example"}},
        {{"Origin", "null"}},
        {{"Sec-Fetch-Site", "cross-site"}},
    };
    for (const std::string& address : {std::string("127.0.0.1"), BOARD}) {
        talk_from from(address);
        for (const auto& headers : sent) {
            SCOPED_TRACE(address + (headers.empty() ? "" : " " + headers.begin()->first + ": " + headers.begin()->second));
            EXPECT_EQ(http_get(connect, headers).status, 403);
            http_response key = http_post("/keyboard-action", "application/json", R"({"text":"x"})", headers);
            EXPECT_EQ(key.status, 403);
            EXPECT_TRUE(is_error_reply(key.body)) << key.body;
            std::string content_type;
            std::string body = multipart_body("file", "notes.txt", "must not be stored", content_type);
            EXPECT_EQ(http_post("/upload-file", content_type, body, headers).status, 403);
        }
        // Nor pointer datagrams: nothing on the board sends them.
        point before = pointer_position(display.name());
        send_datagram("abs_move:0.5:0.5");
        std::this_thread::sleep_for(DATAGRAM_SETTLE);
        EXPECT_EQ(pointer_position(display.name()), before) << address;
    }
    // A DNS name pointed at this host (rebinding) gets neither route.
    EXPECT_EQ(http_raw("GET " + connect + " HTTP/1.1\r\nHost: evil.example:5555\r\nConnection: close\r\n\r\n").status,
              403);
    EXPECT_EQ(http_raw("GET /devices HTTP/1.1\r\nHost: evil.example:5555\r\nConnection: close\r\n\r\n").status, 403);
    // Nothing was opened, the board was not put on the list, nobody was asked.
    EXPECT_FALSE(std::filesystem::exists(host.incoming()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.opened(), std::vector<std::string>{SERVER_URL});
    EXPECT_EQ(count_of(devices_page(), "to control this computer?"), 0u);
    // The teacher cannot let the board in either (the page carries its
    // secret once some device asks).
    {
        talk_from from(tablet);
        EXPECT_EQ(http_get("/connect").status, 403);
    }
    const std::string secret = scrape_secret();
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(decide("allow", BOARD, secret).status, 400);
    EXPECT_EQ(decide("allow", "127.0.0.1", secret).status, 400);
}

// Runs headless Chromium on the board (this namespace) on `page` until it
// has been idle a while; the DOM it ended with goes to `dom`.
bool run_browser(const std::filesystem::path& profile, const std::string& page, const std::filesystem::path& dom) {
    const std::vector<std::string> argv = {
        "env", "HOME=" + profile.string(), "timeout", "120", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
        "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + (profile / "data").string(), "--virtual-time-budget=8000",
        "--dump-dom", page};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "env", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(devices_test, a_web_page_in_the_boards_browser_cannot_drive_the_host) {
    host_process host(display);
    host.wait_opened(1);
    ASSERT_EQ(approve(host, tablet, BOARD), "");
    const std::vector<std::string> before = host.opened();

    // A page from elsewhere (a local file), opened in the board's browser,
    // tries every way a page has to reach the control routes, at the host's
    // LAN address (where the browser sends no fetch metadata) and at
    // 127.0.0.1: images, frames (navigations), form posts, fetches, and at
    // last a navigation of the page itself. Each names its page or file.
    temp_dir profile;
    const std::filesystem::path attack = profile.path() / "attack.html";
    {
        std::ofstream out(attack);
        out << "<!DOCTYPE html><html><body>\n";
        for (const auto& [name, base] : {std::pair{"lan", SERVER_URL}, std::pair{"loopback", std::string("http://127.0.0.1:5555")}}) {
            out << "<img src='" << base << "/connect?tablet_ip=img." << name << "'>\n"
                << "<iframe src='" << base << "/connect?tablet_ip=frame." << name << "'></iframe>\n"
                << "<iframe name='sink-" << name << "'></iframe>\n"
                << "<form id='form-" << name << "' method='post' enctype='multipart/form-data' target='sink-" << name
                << "' action='" << base << "/upload-file'><input type='file' name='file'></form>\n"
                << "<iframe name='get-" << name << "'></iframe>\n"
                << "<form id='get-form-" << name << "' method='get' target='get-" << name << "' action='" << base
                << "/connect'><input name='tablet_ip' value='form." << name << "'></form>\n"
                << "<script>\n"
                << "fetch('" << base << "/connect?tablet_ip=fetch." << name << "', {mode: 'no-cors'}).catch(() => {});\n"
                << "{ const body = new FormData(); body.append('file', new Blob(['x']), 'fetch-" << name << ".txt');\n"
                << "  fetch('" << base << "/upload-file', {method: 'POST', mode: 'no-cors', body}).catch(() => {}); }\n"
                << "{ const form = document.getElementById('form-" << name << "'); const files = new DataTransfer();\n"
                << "  files.items.add(new File(['x'], 'form-" << name << ".txt')); form.elements.file.files = files.files;\n"
                << "  form.submit(); }\n"
                << "document.getElementById('get-form-" << name << "').submit();\n"
                << "</script>\n";
        }
        out << "<script>setTimeout(() => { location.href = '" << SERVER_URL
            << "/connect?tablet_ip=navigation.lan'; }, 2000);</script>\n</body></html>\n";
    }
    const std::filesystem::path dom = profile.path() / "dom.html";
    // A browser that comes up without rendering anything (an empty dump, seen
    // now and then while other browsers start at the same time) is started
    // once more; what the page reached is checked below either way.
    std::string shown;
    for (int attempt = 0; attempt < 2 && shown.empty(); ++attempt) {
        ASSERT_TRUE(run_browser(profile.path(), "file://" + attack.string(), dom));
        std::ifstream in(dom);
        shown.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The navigation of the page itself reached the host and was refused.
    shown.erase(std::remove(shown.begin(), shown.end(), ' '), shown.end());
    EXPECT_NE(shown.find("{\"status\":\"error\"}"), std::string::npos) << shown;

    // Nothing was opened or stored, and the board was not put on the list.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.opened(), before);
    EXPECT_EQ(names_in(host.incoming()), std::vector<std::string>{});
    EXPECT_EQ(count_of(devices_page(), "to control this computer?"), 0u);

    // The tablet app, plain requests from its own address, is served as ever.
    talk_from from(tablet);
    EXPECT_EQ(http_get("/connect?tablet_ip=10.9.9.9:8080").status, 200);
    EXPECT_EQ(host.wait_opened(before.size() + 1).back(), "http://10.9.9.9:8080");
}

TEST_F(devices_test, a_tablet_that_asked_over_http_stays_listed_through_datagrams_from_forged_addresses) {
    // 40 other source addresses on the second device: 10.200.16.1 .. 10.200.16.40.
    std::vector<std::string> forged;
    for (int i = 1; i <= 40; ++i) forged.push_back("10.200.16." + std::to_string(i));
    other.add_addresses(forged, "10.200.16.0/24");
    host_process host(display);
    host.wait_opened(1);

    {
        talk_from from(tablet);
        EXPECT_EQ(http_get("/connect?tablet_ip=10.9.9.9:8080").status, 403);
    }
    for (const std::string& source : forged) other.send_datagram_from(source, "click");
    // Once the last of them is listed, all have been handled.
    EXPECT_TRUE(wait_until([&] { return devices_page().find("Allow 10.200.16.40 to") != std::string::npos; }));

    // The page shows the tablet (first: it asked over a connection) and the
    // sixteen newest datagram senders; the teacher can allow the tablet.
    const std::string page = devices_page();
    EXPECT_EQ(count_of(page, "to control this computer?"), 17u);
    EXPECT_LT(page.find("Allow 10.200.1.2 to control this computer?"), page.find("Allow 10.200.16.40"));
    ASSERT_EQ(approve(host, tablet, BOARD), "");
    talk_from from(tablet);
    EXPECT_EQ(http_get("/connect?tablet_ip=10.9.9.9:8080").status, 200);
    EXPECT_EQ(host.wait_opened(3).back(), "http://10.9.9.9:8080");
}

TEST_F(devices_test, a_flood_from_a_thousand_addresses_keeps_sixteen_waiting_and_asks_rarely) {
    // 1,000 source addresses on the second device: 10.200.16.1 .. 10.200.19.250.
    std::vector<std::string> sources;
    for (int net = 16; net < 20; ++net)
        for (int host_part = 1; host_part <= 250; ++host_part)
            sources.push_back("10.200." + std::to_string(net) + "." + std::to_string(host_part));
    other.add_addresses(sources, "10.200.16.0/22");

    host_process host(display);
    host.wait_opened(1);
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(approve(host, tablet, BOARD), "");

    std::size_t sent = 0;
    for (int round = 0; round < 10; ++round) {
        for (const std::string& source : sources) {
            other.send_datagram_from(source, "abs_move:0.1:0.1");
            ++sent;
            // Paced a little, so the host's receive queue is not simply overrun.
            if (sent % 100 == 0) std::this_thread::sleep_for(1ms);
        }
    }

    // The tablet is still served once the flood has been read (a datagram of
    // its own may be lost while the queue is full, so it repeats a move that
    // does the same each time).
    talk_from from(tablet);
    EXPECT_TRUE(wait_until(
        [&] {
            send_datagram("abs_move:0.25:0.25");
            return wait_pointer(display.name(), {200, 150}, 100ms) == point{200, 150};
        },
        10s));
    // A device asking after the flood is the newest and is on the list (the
    // tablet's next datagram, once it has acted, shows it has been handled).
    other.send_datagram_from(other.device_address, "abs_move:0.5:0.5");
    send_datagram("move:1:1");
    EXPECT_EQ(wait_pointer(display.name(), {201, 151}), (point{201, 151}));

    std::string page = devices_page();
    EXPECT_EQ(count_of(page, "to control this computer?"), 16u);
    EXPECT_NE(page.find("Allow 10.200.2.2 to control this computer?"), std::string::npos);

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::size_t prompts = prompts_in(host.opened());
    EXPECT_GE(prompts, 1u);
    EXPECT_LE(prompts, 1u + static_cast<std::size_t>(seconds) / 10) << "after " << seconds << " s";
}

TEST_F(devices_test, the_page_says_what_each_asking_device_runs_and_did) {
    host_process host(display);
    host.wait_opened(1);
    const std::string agent = "QuizTool/2 <script>document.title='owned'</script>";
    {
        talk_from from(tablet);
        EXPECT_EQ(http_post("/keyboard-action", "application/json", R"({"text":"x"})", {{"User-Agent", agent}}).status,
                  403);
        EXPECT_EQ(http_get("/connect?tablet_ip=" + REFUSED_PAGE.substr(7), {{"User-Agent", agent}}).status, 403);
    }
    {
        talk_from from(other);
        send_datagram("click");
    }
    ASSERT_TRUE(wait_until([&] { return devices_page().find("Allow 10.200.2.2 to") != std::string::npos; }));
    const std::string page = devices_page();
    auto card = [&page](const std::string& address) {
        std::size_t at = page.find("Allow " + address + " ");
        return at == std::string::npos ? std::string() : page.substr(at, page.find("</form>", at) - at);
    };
    const std::string tablet_card = card(tablet.device_address);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(tablet_card.find("QuizTool/2 &lt;script&gt;document.title=&#39;owned&#39;&lt;/script&gt;"),
              std::string::npos)
        << tablet_card;
    EXPECT_NE(tablet_card.find("It typed, asked to open a page."), std::string::npos) << tablet_card;
    EXPECT_NE(tablet_card.find("First asked "), std::string::npos) << tablet_card;
    const std::string other_card = card("10.200.2.2");
    EXPECT_NE(other_card.find("only sent datagrams: its address is the only thing known, and it could be forged"),
              std::string::npos)
        << other_card;
    EXPECT_NE(other_card.find("It moved the pointer."), std::string::npos) << other_card;
}

// The count the devices page gives for viewers at `address` ("" when it lists none there).
std::string viewers_at(const std::string& page, const std::string& address) {
    std::size_t at = page.find("<li>" + address);
    if (at == std::string::npos) return "";
    std::size_t end = page.find("</li>", at);
    std::size_t colon = page.rfind(": ", end);
    return page.substr(colon + 2, end - colon - 2);
}

TEST_F(devices_test, the_page_counts_the_viewers_by_address_as_they_come_and_go) {
    host_process host(display);
    host.wait_opened(1);
    EXPECT_NE(devices_page().find("Nobody watches the board now."), std::string::npos);

    // A viewer is counted once its stream has begun (its first frame is on its way).
    auto watch = [] {
        auto viewer = std::make_unique<tcp_connection>();
        http_response head;
        bool started = viewer->send_all("GET /board-stream HTTP/1.1\r\nHost: " + BOARD + ":5555\r\n\r\n") &&
                       viewer->read_head(head) && head.status == 200;
        EXPECT_TRUE(started);
        return viewer;
    };
    std::vector<std::unique_ptr<tcp_connection>> from_tablet;
    std::unique_ptr<tcp_connection> from_other;
    {
        talk_from from(tablet);
        from_tablet.push_back(watch());
        from_tablet.push_back(watch());
    }
    {
        talk_from from(other);
        from_other = watch();
    }
    EXPECT_TRUE(wait_until([&] { return devices_page().find("3 viewers watch the board now.") != std::string::npos; }));
    std::string page = devices_page();
    EXPECT_EQ(viewers_at(page, "10.200.1.2"), "2");
    EXPECT_EQ(viewers_at(page, "10.200.2.2"), "1");

    from_other.reset();
    EXPECT_TRUE(wait_until([&] { return devices_page().find("2 viewers watch the board now.") != std::string::npos; }));
    page = devices_page();
    EXPECT_EQ(viewers_at(page, "10.200.1.2"), "2");
    EXPECT_EQ(viewers_at(page, "10.200.2.2"), "");

    from_tablet.pop_back();
    EXPECT_TRUE(wait_until([&] { return devices_page().find("1 viewer watches the board now.") != std::string::npos; }));
    EXPECT_EQ(viewers_at(devices_page(), "10.200.1.2"), "1");
    from_tablet.clear();
    EXPECT_TRUE(wait_until([&] { return devices_page().find("Nobody watches the board now.") != std::string::npos; }));
}

// Gives this test process (and the host it starts) a mount namespace of its
// own in which /etc/hosts and /etc/resolv.conf are files of the test's.
bool use_resolver_files(const std::filesystem::path& hosts, const std::filesystem::path& resolv) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(devices_test, a_device_appears_with_the_name_its_address_resolves_to_and_the_page_never_waits_for_one) {
    // The tablet is named by the hosts file; the other device's address goes
    // to a name server that never answers (no machine has its address).
    temp_dir files;
    {
        std::ofstream(files.path() / "hosts") << "127.0.0.1 localhost\n10.200.1.2 teachers-tablet.school.example\n";
        std::ofstream(files.path() / "resolv.conf") << "nameserver 10.200.1.99\noptions timeout:5 attempts:1\n";
    }
    ASSERT_TRUE(use_resolver_files(files.path() / "hosts", files.path() / "resolv.conf")) << std::strerror(errno);
    host_process host(display);
    host.wait_opened(1);
    {
        talk_from from(other);
        EXPECT_EQ(http_get("/connect?tablet_ip=" + REFUSED_PAGE.substr(7)).status, 403);
    }
    {
        talk_from from(tablet);
        EXPECT_EQ(http_get("/connect?tablet_ip=" + REFUSED_PAGE.substr(7)).status, 403);
    }
    // The page comes at once while the other device's lookup waits for the
    // silent name server (seconds): a client that waits one second gets it.
    {
        talk_from board("127.0.0.1");
        tcp_connection quick(5555, 1s);
        ASSERT_TRUE(quick.send_all("GET /devices HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nConnection: close\r\n\r\n"));
        http_response page;
        ASSERT_TRUE(quick.read_head(page) && quick.read_body(page)) << "the page waited for a lookup";
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("Allow 10.200.2.2 to control this computer?"), std::string::npos);
    }
    // The lookup that waits goes by a name of its own, not by that of the
    // connection that started it (which has ended).
    const auto lookup_alone = [&] {
        const std::vector<std::string> names = thread_names(host.pid());
        return std::count(names.begin(), names.end(), NAME_LOOKUP_THREAD) >= 1 &&
               connection_thread_count(host.pid()) == 0;
    };
    EXPECT_TRUE(wait_until(lookup_alone, 2s));
    EXPECT_TRUE(wait_until([&] {
        return devices_page().find("Its name on the network: teachers-tablet.school.example") != std::string::npos;
    }));
    const std::string page = devices_page();
    const std::size_t other_card = page.find("Allow 10.200.2.2 ");
    ASSERT_NE(other_card, std::string::npos);
    EXPECT_EQ(page.substr(other_card, page.find("</form>", other_card) - other_card).find("Its name on the network"),
              std::string::npos);
    const std::size_t tablet_card = page.find("Allow 10.200.1.2 ");
    EXPECT_EQ(page.find("Its name on the network: teachers-tablet.school.example", tablet_card),
              page.find("Its name on the network"));
}

TEST_F(devices_test, stop_on_the_page_ends_the_host_as_sigterm_does_and_only_with_the_secret_from_the_page) {
    host_process host(display);
    host.wait_opened(1);
    ASSERT_EQ(approve(host, tablet, BOARD), "");
    const std::string secret = scrape_secret();
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_NE(devices_page().find("Stop the host"), std::string::npos);

    // An upload in flight from the tablet: its temporary file lies in the
    // incoming folder until the stop removes it.
    talk_from from(tablet);
    tcp_connection upload;
    ASSERT_TRUE(upload.connected());
    const std::string boundary = "stopboundary";
    ASSERT_TRUE(upload.send_all("POST /upload-file HTTP/1.1\r\nHost: " + BOARD +
                                ":5555\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                "\r\nContent-Length: 1000000\r\n\r\n--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slides.pdf\"\r\n"
                                "Content-Type: application/pdf\r\n\r\n" + std::string(100000, 'x')));
    ASSERT_TRUE(wait_until([&] { return any_temp_file(host.incoming()); }));

    // Refused, and the host serves on: no secret, a wrong one, another
    // origin, no origin, a cross-site request.
    struct refusal {
        std::string secret;
        std::map<std::string, std::string> headers;
    };
    const refusal refusals[] = {
        {"", OWN_ORIGIN},
        {std::string(64, '0'), OWN_ORIGIN},
        {secret, {{"Origin", "http://evil.example"}}},
        {secret, {{"Origin", "null"}}},
        {secret, {}},
        {secret, {{"Origin", "http://127.0.0.1:5555"}, {"Sec-Fetch-Site", "cross-site"}}},
    };
    for (const refusal& r : refusals) {
        talk_from board("127.0.0.1");
        EXPECT_EQ(http_post("/devices", "application/x-www-form-urlencoded",
                            (r.secret.empty() ? "" : "secret=" + r.secret + "&") + "action=stop", r.headers)
                      .status,
                  403);
    }
    {
        // From the tablet the page does not exist, with the secret or not.
        EXPECT_EQ(http_post("/devices", "application/x-www-form-urlencoded", "secret=" + secret + "&action=stop",
                            {{"Origin", SERVER_URL}})
                      .status,
                  404);
    }
    EXPECT_FALSE(host.wait_exit(500ms)) << "a refused stop ended the host";
    EXPECT_TRUE(any_temp_file(host.incoming()));

    // The teacher taps Stop: the page says so, and the host ends as on SIGTERM.
    http_response stopped;
    {
        talk_from board("127.0.0.1");
        stopped = http_post("/devices", "application/x-www-form-urlencoded", "secret=" + secret + "&action=stop",
                            OWN_ORIGIN);
    }
    EXPECT_EQ(stopped.status, 200);
    EXPECT_NE(stopped.body.find("The host has stopped."), std::string::npos) << stopped.body;
    const std::optional<int> status = host.wait_exit(3s);
    ASSERT_TRUE(status) << "still running after Stop";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_FALSE(any_temp_file(host.incoming()));
    EXPECT_EQ(names_in(host.incoming()), std::vector<std::string>{});
}

} // namespace
} // namespace quillmere::e2e
