// Faults on the real host: clients that stall or vanish, a full disk, the X
// server going away, and the host being asked to end (or killed) while it
// serves. Tests that need the control routes run the host on a LAN-like
// address and send from the teacher's approved tablet (tests/e2e/lan.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "host/device_names.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "tests/broadcast/frame_check.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace quillmere::e2e {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The host cuts a connection that has been silent (or not read from) this long.
constexpr auto CONNECTION_TIMEOUT = 20s;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

host_options with_home(const fs::path& home) {
    host_options options;
    options.extra_env["HOME"] = home.string();
    return options;
}

http_response upload(const std::string& filename, const std::string& content) {
    std::string content_type;
    const std::string body = multipart_body("file", filename, content, content_type);
    return http_post("/upload-file", content_type, body);
}

http_response keyboard_action(const std::string& json = R"({"key":"shift"})") {
    return http_post("/keyboard-action", "application/json", json);
}

// The head and the first half of an upload's body; the rest never comes.
std::string half_upload(const std::string& filename, const std::string& content) {
    std::string content_type;
    const std::string body = multipart_body("file", filename, content, content_type);
    return "POST /upload-file HTTP/1.1\r\nHost: " + client_target() + ":5555\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
}

// A client socket that sends `bytes` and then neither reads nor closes. A
// small receive buffer makes a stalled viewer stop the host's writes soon.
// `from`: the local address (a 127.0.0.N), or the system's choice.
class silent_client {
public:
    silent_client(const std::string& bytes, int receive_buffer, const std::string& from = {}) {
        // From a chosen loopback address to 127.0.0.1, or from wherever the
        // harness's clients talk from now.
        fd_ = from.empty() ? client_socket(SOCK_STREAM) : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (!from.empty() && (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                              ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(5555);
        ::inet_pton(AF_INET, from.empty() ? client_target().c_str() : "127.0.0.1", &sa.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~silent_client() {
        if (fd_ >= 0) ::close(fd_);
    }
    silent_client(silent_client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    silent_client(const silent_client&) = delete;
    silent_client& operator=(const silent_client&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Whether the host has closed its end (whatever was sent before is read away).
    bool closed_by_host() const {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

private:
    int fd_ = -1;
};

// A viewer of "/board-stream" read on a thread of its own, noting when each
// frame part begins to arrive.
class frame_watcher {
public:
    frame_watcher() : connection_(5555, 5s) {
        connection_.send_all("GET /board-stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        http_response head;
        ok_ = connection_.read_head(head) && head.status == 200;
        if (ok_) reader_ = std::thread([this] { read(); });
    }
    ~frame_watcher() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    frame_watcher(const frame_watcher&) = delete;
    frame_watcher& operator=(const frame_watcher&) = delete;
    bool ok() const { return ok_; }
    bool ended() const { return ended_; }
    // Parts that began to arrive between `from` and `to`.
    int parts_between(clock_type::time_point from, clock_type::time_point to) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(starts_.begin(), starts_.end(),
                                              [&](clock_type::time_point t) { return t >= from && t < to; }));
    }
    int parts() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(starts_.size());
    }

private:
    void read() {
        std::string tail;
        while (!stop_) {
            std::string more = connection_.read_some();
            if (more.empty()) {
                ended_ = true;
                return;
            }
            const auto now = clock_type::now();
            const std::string seen = tail + more;
            std::lock_guard lock(mutex_);
            for (std::size_t at = 0; (at = seen.find("--frame\r\n", at)) != std::string::npos; at += 9)
                starts_.push_back(now);
            tail = seen.substr(seen.size() > 8 ? seen.size() - 8 : 0);
        }
    }

    tcp_connection connection_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::vector<clock_type::time_point> starts_;
    std::thread reader_;
};

// The host's threads, without those that end on another's time: a name
// lookup for the devices page waits on the network's name server (seconds
// where it does not answer), an opener's waiter on the opener.
int lasting_thread_count(const host_process& host) {
    const std::vector<std::string> names = thread_names(host.pid());
    return static_cast<int>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return name != NAME_LOOKUP_THREAD && name != OPENER_WAIT_THREAD;
    }));
}

// What the host's threads are, for a failure's message.
std::string thread_list(const host_process& host) {
    std::string text;
    for (const std::string& name : thread_names(host.pid())) text += name + "; ";
    return text;
}

// A host that has served one request of each kind and is idle again, so what
// it opens once and keeps is part of its idle thread count.
int warm_up_and_count_idle_threads(const host_process& host) {
    EXPECT_EQ(keyboard_action().status, 200);
    {
        frame_watcher viewer;
        EXPECT_TRUE(viewer.ok());
        EXPECT_TRUE(wait_until([&] { return viewer.parts() > 0; }));
    }
    wait_until([&] { return shm_mappings(host.pid()) == 0; }, 3s);
    std::this_thread::sleep_for(300ms);
    return lasting_thread_count(host);
}

TEST(faults, five_hundred_stalled_connections_are_cut_in_bounded_time_while_others_are_served) {
    // 500 sockets here and as many in the host.
    rlimit files{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &files);
    lan_device tablet(1, true);
    virtual_display display("800x600x24");
    // A board that keeps changing, so the stalled viewers' connections fill up.
    test::moving_picture moving(display.name(), 100, 100);
    host_process host(display);
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet(tablet);
    const int idle_threads = warm_up_and_count_idle_threads(host);

    // Viewers that stop reading without closing, and requests sent halfway:
    // a head cut short, a keyboard action whose body never comes, an upload
    // whose content stops in the middle.
    // The viewers and cut heads come from a crowd of devices (127.0.0.10 and
    // on), each holding no more connections than one address may.
    const std::string content = random_bytes(256 << 10, 7);
    int opened = 0;
    const auto next_device = [&opened] {
        return "127.0.0." + std::to_string(10 + opened++ / static_cast<int>(MAX_CONNECTIONS_PER_ADDRESS));
    };
    std::vector<silent_client> viewers, halves;
    for (int i = 0; i < 50; ++i)
        viewers.emplace_back("GET /board-stream HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n\r\n", 4096, next_device());
    for (int i = 0; i < 450; ++i) {
        std::string bytes;
        // The tablet's own share holds its halfway keyboard actions and
        // uploads (a device of the crowd is refused control before its body).
        const bool tablets = i < 12;
        switch (tablets ? 1 + i % 2 : 0) {
        case 0: bytes = "GET /board-view HTTP/1.1\r\nHost: 127.0"; break;
        case 1:
            bytes = "POST /keyboard-action HTTP/1.1\r\nHost: 10.200.1.1:5555\r\nContent-Type: application/json\r\n"
                    "Content-Length: 40\r\n\r\n{\"text\":";
            break;
        default: bytes = half_upload("half-" + std::to_string(i) + ".bin", content); break;
        }
        halves.emplace_back(bytes, 0, tablets ? std::string() : next_device());
    }
    const auto all_open = clock_type::now();
    EXPECT_TRUE(std::all_of(viewers.begin(), viewers.end(), [](const silent_client& c) { return c.ok(); }));
    EXPECT_TRUE(std::all_of(halves.begin(), halves.end(), [](const silent_client& c) { return c.ok(); }));
    EXPECT_TRUE(wait_until([&] { return connection_thread_count(host.pid()) >= 500; }, 10s)) << thread_list(host);
    EXPECT_TRUE(wait_until([&] { return any_temp_file(host.incoming()); }, 5s));

    // Meanwhile a new viewer gets frames and a keyboard action is answered.
    {
        const auto asked = clock_type::now();
        frame_watcher viewer;
        ASSERT_TRUE(viewer.ok());
        EXPECT_TRUE(wait_until([&] { return viewer.parts() >= 3; }, 5s));
        EXPECT_EQ(keyboard_action().status, 200);
        EXPECT_LT(clock_type::now() - asked, 5s);
    }

    // Each is cut once it has been silent for the connection timeout: its
    // thread ends, the capture share of the stalled viewers and the temporary
    // files of the uploads are released.
    EXPECT_TRUE(wait_until([&] { return connection_thread_count(host.pid()) == 0; }, CONNECTION_TIMEOUT + 20s))
        << thread_list(host);
    EXPECT_GE(clock_type::now() - all_open, CONNECTION_TIMEOUT - 2s) << "cut before the timeout";
    EXPECT_TRUE(wait_until([&] { return lasting_thread_count(host) <= idle_threads; }, 3s))
        << thread_list(host) << idle_threads << " when idle";
    EXPECT_TRUE(wait_until([&] { return shm_mappings(host.pid()) == 0; }, 3s));
    EXPECT_FALSE(any_temp_file(host.incoming()));
    EXPECT_TRUE(std::all_of(halves.begin(), halves.end(), [](const silent_client& c) { return c.closed_by_host(); }));
    EXPECT_EQ(names_in(host.incoming()), std::vector<std::string>{});

    // And the host serves on as before.
    frame_watcher viewer;
    ASSERT_TRUE(viewer.ok());
    EXPECT_TRUE(wait_until([&] { return viewer.parts() >= 2; }, 5s));
    EXPECT_EQ(keyboard_action().status, 200);
    EXPECT_EQ(host.stderr_text(), "");
}

TEST(faults, a_viewer_reset_mid_frame_leaves_ten_others_at_their_rate) {
    virtual_display display("1280x720x24");
    test::moving_picture moving(display.name(), 600, 300);
    host_process host(display);
    std::vector<std::unique_ptr<frame_watcher>> others;
    for (int i = 0; i < 10; ++i) {
        others.push_back(std::make_unique<frame_watcher>());
        ASSERT_TRUE(others.back()->ok());
    }
    // The one that goes reads its head and a few bytes of the first part,
    // so the host is in the middle of handing it a frame.
    tcp_connection leaving(5555, 5s);
    leaving.send_all("GET /board-stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    http_response head;
    ASSERT_TRUE(leaving.read_head(head));
    std::string some;
    ASSERT_TRUE(leaving.read_stream(200, some));
    std::this_thread::sleep_for(1s); // every stream at its pace
    const auto before = clock_type::now();
    std::this_thread::sleep_for(2s);
    const auto reset_at = clock_type::now();
    leaving.reset();
    std::this_thread::sleep_for(2s);
    const auto after = clock_type::now();

    for (std::size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE(i);
        const int earlier = others[i]->parts_between(before, reset_at);
        const int later = others[i]->parts_between(reset_at, after);
        EXPECT_GE(earlier, 10) << "about 15 parts a second";
        EXPECT_GE(later, earlier * 8 / 10) << "parts in the 2 s before the reset: " << earlier;
        EXPECT_FALSE(others[i]->ended());
    }
    EXPECT_EQ(host.stderr_text(), "");
}

// Mounts a tmpfs of `size` on `where` in this test's own mount namespace
// (the host started afterwards shares it); unmounted when the object goes.
class small_disk {
public:
    small_disk(const fs::path& where, const std::string& size) : where_(where) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~small_disk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

TEST(faults, disk_full_during_an_upload_gives_500_and_keeps_the_earlier_file) {
    virtual_display display("800x600x24");
    temp_dir home;
    small_disk disk(home.path() / "Desktop", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    lan_device tablet(1, true);
    host_process host(display, with_home(home.path()));
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet(tablet);
    const fs::path incoming = home.path() / "Desktop" / "Quillmere_Incoming";

    const std::string earlier = random_bytes(300 << 10, 1);
    ASSERT_EQ(upload("lesson.pdf", earlier).status, 200);
    ASSERT_EQ(file_content(incoming / "lesson.pdf"), earlier);

    // Larger than what is left, and larger than the whole disk.
    for (std::size_t size : {std::size_t{900} << 10, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const http_response r = upload("lesson.pdf", random_bytes(size, 2));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body.find("success"), std::string::npos) << r.body;
        EXPECT_EQ(names_in(incoming), std::vector<std::string>{"lesson.pdf"}) << "no partial file";
        EXPECT_EQ(file_content(incoming / "lesson.pdf"), earlier);
    }
    // Space is freed again at once: a file that fits is stored whole.
    const std::string later = random_bytes(500 << 10, 3);
    EXPECT_EQ(upload("worksheet.pdf", later).status, 200);
    EXPECT_EQ(file_content(incoming / "worksheet.pdf"), later);
    EXPECT_EQ(host.stderr_text(), "");
}

TEST(faults, without_the_x_server_only_display_work_fails_and_the_host_serves_on) {
    lan_device tablet(1, true);
    virtual_display display("800x600x24");
    host_process host(display);
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet(tablet);
    const int idle_threads = warm_up_and_count_idle_threads(host);
    send_datagram("abs_move:0.5,0.5");
    ASSERT_EQ(wait_pointer(display.name(), {400, 300}), (point{400, 300}));
    frame_watcher viewer;
    ASSERT_TRUE(viewer.ok());
    ASSERT_TRUE(wait_until([&] { return viewer.parts() >= 2; }));

    display.kill_server();
    EXPECT_TRUE(wait_until([&] { return viewer.ended(); }, 4s)) << "the stream ends";
    // Its thread ends too: closing the capture's broken connection does not hang.
    EXPECT_TRUE(wait_until([&] { return lasting_thread_count(host) <= idle_threads; }, 4s))
        << thread_list(host) << idle_threads << " when idle";
    EXPECT_EQ(shm_mappings(host.pid()), 0);
    for (int i = 0; i < 200; ++i) send_datagram(i % 2 ? "abs_move:0.1,0.9" : "click");
    for (const char* body : {R"({"key":"shift"})", R"({"text":"after"})", R"({"hotkeys":["ctrl","c"]})"}) {
        SCOPED_TRACE(body);
        const http_response r = keyboard_action(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("error"), std::string::npos) << r.body;
    }
    EXPECT_EQ(http_get("/").status, 200);
    EXPECT_EQ(http_get("/board-view").status, 200);
    EXPECT_EQ(http_get("/connect?tablet_ip=10.0.0.7:8080").status, 200);
    const std::string content = random_bytes(100 << 10, 4);
    EXPECT_EQ(upload("notes.txt", content).status, 200);
    EXPECT_EQ(file_content(host.incoming() / "notes.txt"), content);
    std::this_thread::sleep_for(200ms); // datagrams still on their way
    EXPECT_FALSE(host.wait_exit(0ms)) << "the host keeps running";
    EXPECT_EQ(host.stderr_text(), "") << "nothing printed about the lost display";
}

// Signals that ask the host to end, with every kind of work in flight.
TEST(faults, sigterm_sigint_and_sighup_end_the_host_promptly_and_leave_no_temporary_file) {
    lan_device tablet(1, true);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        virtual_display display("800x600x24");
        host_process host(display);
        ASSERT_EQ(approve(host, tablet), "");
        talk_from from_tablet(tablet);
        std::vector<std::unique_ptr<frame_watcher>> viewers;
        for (int i = 0; i < 3; ++i) viewers.push_back(std::make_unique<frame_watcher>());
        const std::string big = random_bytes(4 << 20, 8);
        std::vector<silent_client> uploads;
        for (int i = 0; i < 4; ++i) uploads.emplace_back(half_upload("big-" + std::to_string(i) + ".bin", big), 0);
        ASSERT_TRUE(wait_until([&] { return names_in(host.incoming()).size() == 4; }));
        std::atomic<bool> typing{true};
        std::thread typist([&] {
            while (typing) keyboard_action();
        });
        std::this_thread::sleep_for(300ms);

        const auto asked = clock_type::now();
        host.signal(sig);
        const auto status = host.wait_exit(2s);
        const auto took = clock_type::now() - asked;
        typing = false;
        typist.join();
        ASSERT_TRUE(status) << "still running 2 s after the signal";
        EXPECT_LT(took, 2s);
        EXPECT_TRUE(WIFSIGNALED(*status) ? WTERMSIG(*status) == sig : WIFEXITED(*status)) << *status;
        EXPECT_EQ(names_in(host.incoming()), std::vector<std::string>{});
        for (const auto& v : viewers) EXPECT_TRUE(wait_until([&] { return v->ended(); }, 1s));
    }
}

TEST(faults, a_temporary_file_left_by_a_killed_host_goes_at_the_next_upload) {
    lan_device tablet(1, true);
    virtual_display display("800x600x24");
    auto killed = std::make_unique<host_process>(display);
    const fs::path incoming = killed->incoming();
    const fs::path home = killed->home();
    ASSERT_EQ(approve(*killed, tablet), "");
    {
        talk_from from_tablet(tablet);
        silent_client stalled(half_upload("slides.pdf", random_bytes(1 << 20, 9)), 0);
        ASSERT_TRUE(wait_until([&] { return any_temp_file(incoming); }));
        killed->signal(SIGKILL);
        ASSERT_TRUE(killed->wait_exit(2s));
    }
    ASSERT_EQ(names_in(incoming).size(), 1u);
    ASSERT_TRUE(any_temp_file(incoming)) << "a killed host cannot clean up";

    host_process next(display, with_home(home));
    // Approvals last as long as the host: the new one asks the teacher again.
    ASSERT_EQ(approve(next, tablet), "");
    talk_from from_tablet(tablet);
    EXPECT_EQ(upload("other.txt", "other").status, 200);
    EXPECT_EQ(names_in(incoming), std::vector<std::string>{"other.txt"});
}

} // namespace
} // namespace quillmere::e2e
