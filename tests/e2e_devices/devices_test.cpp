// Device approval seen from real devices: each device is a network namespace
// joined to the test's own namespace (where the host runs) by a veth pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

extern char** environ;

namespace quillmere::e2e {
namespace {

// Runs a program with `args` (no shell), its output into `output` when one is
// named; true when it exits with status 0.
bool run(const std::vector<std::string>& args, const std::filesystem::path& output = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void must_run(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    if (!run(args)) throw std::runtime_error("command failed: " + line);
}

// An owned descriptor.
struct descriptor {
    int fd = -1;
    explicit descriptor(int f = -1) : fd(f) {}
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
};

sockaddr_in ipv4(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// A device: a network namespace with one veth link to the test's namespace.
// The device is `device_address`; the host answers it at `host_address`.
class device {
public:
    device(const std::string& ns, const std::string& link, int subnet)
        : ns_(ns),
          link_(link),
          host_address("10.200." + std::to_string(subnet) + ".1"),
          device_address("10.200." + std::to_string(subnet) + ".2") {
        try {
            must_run({"ip", "netns", "add", ns_});
            must_run({"ip", "link", "add", link_, "type", "veth", "peer", "name", "dev0", "netns", ns_});
            must_run({"ip", "addr", "add", host_address + "/24", "dev", link_});
            must_run({"ip", "link", "set", link_, "up"});
            must_run({"ip", "-n", ns_, "addr", "add", device_address + "/24", "dev", "dev0"});
            must_run({"ip", "-n", ns_, "link", "set", "dev0", "up"});
            must_run({"ip", "-n", ns_, "link", "set", "lo", "up"});
        } catch (...) {
            remove();
            throw;
        }
    }
    ~device() { remove(); }
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    // Adds `addresses` (each /32) to the device's interface in one `ip -batch`
    // and routes them from the host's side.
    void add_addresses(const std::vector<std::string>& addresses, const std::string& host_route) {
        temp_dir dir;
        std::filesystem::path batch = dir.path() / "addresses";
        {
            std::ofstream out(batch);
            for (const std::string& a : addresses) out << "addr add " << a << "/32 dev dev0\n";
        }
        must_run({"ip", "-n", ns_, "-batch", batch.string()});
        must_run({"ip", "route", "add", host_route, "dev", link_});
    }

    // A socket made inside the device's namespace (it stays there whichever
    // thread uses it).
    int make_socket(int type) const {
        int result = -1;
        std::thread([&] {
            descriptor ns(::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
            if (ns.fd >= 0 && ::setns(ns.fd, CLONE_NEWNET) == 0) result = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        }).join();
        if (result < 0) throw std::runtime_error("cannot make a socket in " + ns_);
        return result;
    }

    // Sends `raw` over a new connection to the host's HTTP port and reads the
    // answer until the host closes the connection.
    http_response http(const std::string& raw) const {
        http_response response;
        descriptor s(make_socket(SOCK_STREAM));
        timeval timeout{5, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in to = ipv4(host_address, 5555);
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return response;
        if (::send(s.fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) return response;
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(s.fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return response;
        response.status = std::stoi(text.substr(9, 3));
        std::size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) response.body = text.substr(end + 4);
        return response;
    }

    http_response post(const std::string& target, const std::string& content_type, const std::string& body) const {
        return http("POST " + target + " HTTP/1.1\r\nHost: " + host_address +
                    ":5555\r\nConnection: close\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    http_response get(const std::string& target) const {
        return http("GET " + target + " HTTP/1.1\r\nHost: " + host_address + ":5555\r\nConnection: close\r\n\r\n");
    }

    void send_datagram(const std::string& payload) const {
        descriptor s(make_socket(SOCK_DGRAM));
        sockaddr_in to = ipv4(host_address, 5556);
        ::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    void remove() {
        run({"ip", "link", "del", link_});
        run({"ip", "netns", "del", ns_});
    }

    std::string ns_;
    std::string link_;

public:
    const std::string host_address;
    const std::string device_address;
};

const std::string SERVER_URL = "http://127.0.0.1:5555";
const std::string DEVICES_URL = SERVER_URL + "/devices";
// Whether `body` is the status reply "error" (spacing aside).
bool is_error_reply(std::string body) {
    body.erase(std::remove(body.begin(), body.end(), ' '), body.end());
    return body == "{\"status\":\"error\"}";
}
// The page a refused /connect would have opened.
const std::string REFUSED_PAGE = "http://10.6.6.6:8080";
const std::map<std::string, std::string> OWN_ORIGIN = {{"Origin", SERVER_URL}};

std::string unique_name(const char* role) {
    static int counter = 0;
    return "qm-dev-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + role;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::size_t prompts_in(const std::vector<std::string>& opened) {
    return static_cast<std::size_t>(std::count(opened.begin(), opened.end(), DEVICES_URL));
}

class devices_test : public testing::Test {
protected:
    // Namespaces first: the host finds its address when it starts.
    device tablet{unique_name("a"), "qmhost-a", 1};
    device other{unique_name("b"), "qmhost-b", 2};
    virtual_display display;
    point start = pointer_position(display.name()); // the listener's tracked position at start

    // The secret as the devices page, seen from the host, carries it.
    std::string scrape_secret() {
        http_response page = http_get("/devices");
        const std::string marker = "name=\"secret\" value=\"";
        std::size_t at = page.body.find(marker);
        if (page.status != 200 || at == std::string::npos) return "";
        at += marker.size();
        return page.body.substr(at, page.body.find('"', at) - at);
    }

    http_response decide(const std::string& action, const std::string& address, const std::string& secret,
                         const std::map<std::string, std::string>& headers = OWN_ORIGIN) {
        return http_post("/devices", "application/x-www-form-urlencoded",
                         "secret=" + secret + "&action=" + action + "&address=" + address, headers);
    }

    // A relative move from the host itself (always served): once it has
    // arrived, every datagram sent before it has been handled or dropped.
    point after_barrier(point expected_before) {
        send_datagram("move:1:1");
        point expected{expected_before.x + 1, expected_before.y + 1};
        return wait_pointer(display.name(), expected);
    }

    // Asserts each control route refuses `d` with 403 and acts on nothing.
    void expect_refused(const device& d, host_process& host, point pointer_before) {
        http_response key = d.post("/keyboard-action", "application/json", R"({"action":"type","text":"x"})");
        EXPECT_EQ(key.status, 403);
        EXPECT_TRUE(is_error_reply(key.body)) << key.body;
        std::string content_type;
        std::string body = multipart_body("file", "notes.txt", "must not be stored", content_type);
        http_response upload = d.post("/upload-file", content_type, body);
        EXPECT_EQ(upload.status, 403);
        EXPECT_TRUE(is_error_reply(upload.body)) << upload.body;
        EXPECT_EQ(d.get("/connect?tablet_ip=" + REFUSED_PAGE.substr(7)).status, 403);
        EXPECT_TRUE(!std::filesystem::exists(host.incoming()) || std::filesystem::is_empty(host.incoming()));
        // The datagram would put the pointer at (80, 60).
        d.send_datagram("abs_move:0.1:0.1");
        point expected{pointer_before.x + 1, pointer_before.y + 1};
        EXPECT_EQ(after_barrier(pointer_before), expected);
        std::vector<std::string> opened = host.opened();
        EXPECT_EQ(std::count(opened.begin(), opened.end(), REFUSED_PAGE), 0);
    }
};

TEST_F(devices_test, a_device_is_served_only_while_the_teacher_allows_it) {
    host_process host(display);
    ASSERT_EQ(host.wait_opened(1), std::vector<std::string>{SERVER_URL});
    auto began = std::chrono::steady_clock::now();

    // Unknown: refused everywhere; the teacher is asked once.
    expect_refused(tablet, host, start);
    start = {start.x + 1, start.y + 1};
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.opened(), (std::vector<std::string>{SERVER_URL, DEVICES_URL}));
    http_response page = http_get("/devices");
    EXPECT_NE(page.body.find("Allow 10.200.1.2 to control this computer?"), std::string::npos);

    // The devices page is the host's alone.
    EXPECT_EQ(tablet.get("/devices").status, 404);
    EXPECT_EQ(tablet.post("/devices", "application/x-www-form-urlencoded",
                          "action=allow&address=10.200.1.2&secret=" + scrape_secret())
                  .status,
              404);

    // Approval needs the secret and the host's own origin.
    std::string secret = scrape_secret();
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(decide("allow", tablet.device_address, "").status, 403);
    EXPECT_EQ(decide("allow", tablet.device_address, std::string(64, '0')).status, 403);
    EXPECT_EQ(decide("allow", tablet.device_address, secret, {{"Origin", "http://evil.example"}}).status, 403);
    EXPECT_EQ(decide("allow", tablet.device_address, secret, {}).status, 403);
    EXPECT_EQ(tablet.get("/connect?tablet_ip=" + REFUSED_PAGE.substr(7)).status, 403);

    // Allowed: the same device is served.
    http_response allowed = decide("allow", tablet.device_address, secret);
    EXPECT_EQ(allowed.status, 303);
    EXPECT_EQ(allowed.headers["location"], "/devices");
    EXPECT_EQ(tablet.get("/connect?tablet_ip=10.9.9.9:8080").status, 200);
    EXPECT_EQ(host.wait_opened(3).back(), "http://10.9.9.9:8080");
    tablet.send_datagram("abs_move:0.1:0.1");
    EXPECT_EQ(wait_pointer(display.name(), {80, 60}), (point{80, 60}));
    std::string content_type;
    std::string body = multipart_body("file", "notes.txt", "kept", content_type);
    EXPECT_EQ(tablet.post("/upload-file", content_type, body).status, 200);
    EXPECT_TRUE(std::filesystem::exists(host.incoming() / "notes.txt"));
    std::filesystem::remove(host.incoming() / "notes.txt");

    // A second device is refused while the first is approved.
    expect_refused(other, host, {80, 60});
    EXPECT_EQ(tablet.get("/connect?tablet_ip=10.9.9.9:8080").status, 200);

    // Denied: refused again. Then removed: refused again (and pending anew).
    EXPECT_EQ(decide("deny", tablet.device_address, secret).status, 303);
    expect_refused(tablet, host, {81, 61});
    EXPECT_EQ(decide("remove", tablet.device_address, secret).status, 303);
    expect_refused(tablet, host, {82, 62});
    EXPECT_NE(http_get("/devices").body.find("Allow 10.200.1.2 to control"), std::string::npos);
    // Every device after the first came within ten seconds of the prompt:
    // nobody asked the browser again.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    if (seconds < 10) {
        EXPECT_EQ(prompts_in(host.opened()), 1u);
    }
}

TEST_F(devices_test, the_hosts_own_browser_is_refused_when_another_site_drives_it) {
    host_process host(display);
    host.wait_opened(1);
    const std::string connect = "/connect?tablet_ip=10.9.9.9:8080";
    // The host itself is approved without asking ...
    EXPECT_EQ(http_get(connect).status, 200);
    EXPECT_EQ(http_get(connect, OWN_ORIGIN).status, 200);
    // ... but not on behalf of a page from elsewhere.
    const std::map<std::string, std::string> forged[] = {
        {{"Origin", "http://evil.example"}},
        {{"Origin", "null"}},
        {{"Sec-Fetch-Site", "cross-site"}},
    };
    const std::string refused_connect = "/connect?tablet_ip=" + REFUSED_PAGE.substr(7);
    for (const auto& headers : forged) {
        SCOPED_TRACE(headers.begin()->first + ": " + headers.begin()->second);
        EXPECT_EQ(http_get(refused_connect, headers).status, 403);
        http_response key = http_post("/keyboard-action", "application/json", R"({"action":"type","text":"x"})", headers);
        EXPECT_EQ(key.status, 403);
        EXPECT_TRUE(is_error_reply(key.body)) << key.body;
    }
    // A DNS name pointed at this host (rebinding).
    EXPECT_EQ(http_raw("GET " + refused_connect + " HTTP/1.1\r\nHost: evil.example:5555\r\nConnection: close\r\n\r\n").status,
              403);
    EXPECT_EQ(http_raw("GET /devices HTTP/1.1\r\nHost: evil.example:5555\r\nConnection: close\r\n\r\n").status, 403);
    // Only the two legitimate openings happened; nothing was put on the list.
    EXPECT_EQ(host.wait_opened(3).size(), 3u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.opened(), (std::vector<std::string>{SERVER_URL, "http://10.9.9.9:8080", "http://10.9.9.9:8080"}));
    EXPECT_EQ(count_of(http_get("/devices").body, "to control this computer?"), 0u);
}

TEST_F(devices_test, a_page_from_elsewhere_cannot_use_the_hosts_real_browser) {
    host_process host(display);
    host.wait_opened(1);
    // A page from somewhere else, opened in the board's browser, sends the
    // browser to "/connect" at once.
    temp_dir profile;
    const std::filesystem::path attack = profile.path() / "attack.html";
    std::ofstream(attack) << "<!DOCTYPE html><script>location.href='" << SERVER_URL
                          << "/connect?tablet_ip=" << REFUSED_PAGE.substr(7) << "';</script>";
    const std::filesystem::path dom = profile.path() / "dom.html";
    ASSERT_TRUE(run({"env", "HOME=" + profile.path().string(), "timeout", "120", "chromium", "--headless",
                     "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--user-data-dir=" + (profile.path() / "data").string(), "--virtual-time-budget=5000",
                     "--dump-dom", "file://" + attack.string()},
                    dom));
    std::ifstream in(dom);
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The browser reached the host and was refused with the status reply.
    shown.erase(std::remove(shown.begin(), shown.end(), ' '), shown.end());
    EXPECT_NE(shown.find("{\"status\":\"error\"}"), std::string::npos) << shown;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.opened(), std::vector<std::string>{SERVER_URL});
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

    // One socket; each datagram names its source address (IP_PKTINFO).
    descriptor s(other.make_socket(SOCK_DGRAM));
    sockaddr_in to = ipv4(other.host_address, 5556);
    std::size_t sent = 0;
    for (int round = 0; round < 10; ++round) {
        for (const std::string& source : sources) {
            const char payload[] = "abs_move:0.1:0.1";
            iovec data{const_cast<char*>(payload), sizeof payload - 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr message{};
            message.msg_name = &to;
            message.msg_namelen = sizeof to;
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            ::inet_pton(AF_INET, source.c_str(), &info.ipi_spec_dst);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            if (::sendmsg(s.fd, &message, 0) > 0) ++sent;
            // Paced a little, so the host's receive queue is not simply overrun.
            if (sent % 100 == 0) std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(sent, 10000u);

    // The host itself is still served once the flood has been read (a
    // datagram of its own may be lost while the queue is full, so it repeats
    // a move that does the same each time).
    EXPECT_TRUE(wait_until(
        [&] {
            send_datagram("abs_move:0.25:0.25");
            return wait_pointer(display.name(), {200, 150}, 100ms) == point{200, 150};
        },
        10s));
    // A device asking after the flood is the newest and is on the list.
    tablet.send_datagram("abs_move:0.5:0.5");
    EXPECT_EQ(after_barrier({200, 150}), (point{201, 151}));

    std::string page = http_get("/devices").body;
    EXPECT_EQ(count_of(page, "to control this computer?"), 16u);
    EXPECT_NE(page.find("Allow 10.200.1.2 to control this computer?"), std::string::npos);

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::size_t prompts = prompts_in(host.opened());
    EXPECT_GE(prompts, 1u);
    EXPECT_LE(prompts, 1u + static_cast<std::size_t>(seconds) / 10) << "after " << seconds << " s";
}

} // namespace
} // namespace quillmere::e2e
