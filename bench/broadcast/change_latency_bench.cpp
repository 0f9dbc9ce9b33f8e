// How soon a change on a still board reaches a viewer. The board (1920x1080,
// full of text) stays still for a while, then a box is filled in a marker
// colour (one X drawing call, then XSync). Timed from just before the call:
//  - socket: a raw "/board-stream" viewer has the first part that shows the
//    box complete (JPEG and CR LF received), and the head of the part after
//    it has arrived (a browser shows a part only then);
//  - browser: headless Chromium's live view page "/board-view" shows it (a
//    script sampled the page's image on every animation frame and every 5 ms;
//    driven over the DevTools pipe; both clocks are this machine's wall clock).
// Prints each change and the medians.
// Set QM_BENCH_HOST to run another build of the host (e.g. an earlier one).
//
// Run: build/bench/broadcast/change_latency_bench [changes] [still seconds before each]   (defaults: 10, 1.5)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/broadcast/board_bench.h"
#include "tests/e2e/harness.h"
#include "tests/support/processes.h"

extern char** environ;

namespace {

using namespace quillmere::bench;
using namespace quillmere::e2e;
using namespace std::chrono_literals;

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Headless Chromium driven over --remote-debugging-pipe (messages of JSON
// ended by a NUL byte, commands on its descriptor 3, answers on 4).
class browser {
public:
    explicit browser(const std::string& url) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 3);
        posix_spawn_file_actions_adddup2(&actions, from[1], 4);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::vector<std::string> args = {"chromium",
                                               "--headless",
                                               "--no-sandbox",
                                               "--disable-gpu",
                                               "--disable-quic",
                                               "--no-first-run",
                                               "--disable-background-networking",
                                               "--disable-component-update",
                                               "--disable-sync",
                                               "--user-data-dir=" + profile_.path().string(),
                                               "--remote-debugging-pipe",
                                               "--window-size=1280,800",
                                               "about:blank"};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, "chromium", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
        if (rc != 0) throw std::runtime_error("cannot start chromium");
        const std::string target = field(command("Target.createTarget", "{\"url\":\"" + url + "\"}", false), "targetId");
        session_ = field(command("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", false),
                         "sessionId");
        if (session_.empty()) throw std::runtime_error("chromium gave no page session");
    }
    ~browser() {
        ::close(to_);
        ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
    }
    browser(const browser&) = delete;
    browser& operator=(const browser&) = delete;

    // The value of a script that gives a string or a number without quotes
    // (the script itself has no double quote and no backslash).
    std::string evaluate(const std::string& script) {
        return field(command("Runtime.evaluate", "{\"expression\":\"" + script + "\",\"returnByValue\":true}", true),
                     "value");
    }

private:
    std::string command(const std::string& method, const std::string& params, bool in_page) {
        const int id = ++next_id_;
        std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
        if (in_page) message += ",\"sessionId\":\"" + session_ + "\"";
        message += "}";
        message.push_back('\0');
        if (::write(to_, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
            throw std::runtime_error("chromium pipe closed");
        const std::string tag = "\"id\":" + std::to_string(id) + ",";
        const auto deadline = bench_clock::now() + 20s;
        for (;;) {
            for (std::size_t end; (end = inbox_.find('\0')) != std::string::npos;) {
                std::string one = inbox_.substr(0, end);
                inbox_.erase(0, end + 1);
                if (one.find(tag) != std::string::npos) return one;
            }
            if (bench_clock::now() > deadline) throw std::runtime_error("chromium did not answer " + method);
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(from_, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("chromium ended");
            inbox_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The text of the first "name":"..." or "name":number in `json`.
    static std::string field(const std::string& json, const std::string& name) {
        const std::string key = "\"" + name + "\":";
        std::size_t at = json.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        if (json[at] == '"') {
            const std::size_t end = json.find('"', at + 1);
            return json.substr(at + 1, end - at - 1);
        }
        const std::size_t end = json.find_first_of(",}", at);
        return json.substr(at, end - at);
    }

    temp_dir profile_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 0;
    std::string session_;
    std::string inbox_;
};

// Samples the live view's image into a small canvas; appends "k:time;" to
// window.qmSeen whenever the marker colour index k in the box changes.
std::string sampling_script() {
    const int cx = (MARKER_BOX.x + MARKER_BOX.width / 2) * 160 / 1920;
    const int cy = (MARKER_BOX.y + MARKER_BOX.height / 2) * 90 / 1080;
    std::ostringstream js;
    js << "window.qmSeen='';(function(){var cols=[";
    for (int i = 0; i < 3; ++i)
        js << (i ? "," : "") << "[" << MARKER_COLOURS[i].r << "," << MARKER_COLOURS[i].g << ","
           << MARKER_COLOURS[i].b << "]";
    js << "];var c=document.createElement('canvas');c.width=160;c.height=90;"
          "var g=c.getContext('2d',{willReadFrequently:true});var img=document.querySelector('img');var last=-9;"
          "function kind(r,gg,b){for(var i=0;i<3;i++){var k=cols[i];if(Math.abs(r-k[0])<50&&Math.abs(gg-k[1])<50&&"
          "Math.abs(b-k[2])<50)return i;}return -1;}"
          "function sample(){try{g.drawImage(img,0,0,160,90);var d=g.getImageData("
       << cx - 2 << "," << cy - 2
       << ",4,4).data;var r=0,gg=0,b=0;for(var i=0;i<64;i+=4){r+=d[i];gg+=d[i+1];b+=d[i+2];}"
          "var k=kind(r/16,gg/16,b/16);if(k!==last){last=k;window.qmSeen+=k+':'+"
          "(performance.timeOrigin+performance.now()).toFixed(1)+';';}}catch(e){window.qmError=String(e);}}"
          "function loop(){sample();requestAnimationFrame(loop);}requestAnimationFrame(loop);setInterval(sample,5);})();1";
    return js.str();
}

// When the page first showed marker `k` after `since` (wall ms), if it did.
std::optional<double> shown_at(const std::string& seen, int k, double since) {
    std::istringstream entries(seen);
    for (std::string entry; std::getline(entries, entry, ';');) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        const double t = std::atof(entry.c_str() + colon + 1);
        if (std::atoi(entry.c_str()) == k && t > since) return t;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    enter_private_network();
    const int changes = argc > 1 ? std::atoi(argv[1]) : 10;
    const double still = argc > 2 ? std::atof(argv[2]) : 1.5;

    virtual_display display("1920x1080x24");
    board_painter painter(display.name());
    painter.text_board();
    host_process host(display, bench_host());
    stream_viewer viewer;
    std::optional<browser> page;
    if (quillmere::test_support::on_path("chromium")) {
        page.emplace("http://127.0.0.1:5555/board-view");
        if (!wait_until([&] { return page->evaluate("document.querySelector('img') ? 1 : 0") == "1"; }, 10s))
            std::printf("the live view page did not load\n");
        page->evaluate(sampling_script());
    } else {
        std::printf("chromium is not installed: socket viewer only\n");
    }
    std::this_thread::sleep_for(1s);
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("change  socket: part complete ms  next head ms  jpeg bytes   browser: shown ms\n");

    std::vector<double> complete_ms, head_ms, shown_ms;
    int missed_socket = 0, missed_browser = 0;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double>(still));
        const int k = i % 3;
        const auto t0 = bench_clock::now();
        const double t0_wall = wall_ms();
        viewer.look_for({t0, k});
        painter.fill(MARKER_BOX, MARKER_COLOURS[k]);
        const bool socket_done = wait_until([&] { return viewer.probe_done(); }, 5s);
        std::optional<double> shown;
        if (page)
            wait_until(
                [&] {
                    shown = shown_at(page->evaluate("window.qmSeen"), k, t0_wall);
                    return shown.has_value();
                },
                5s);
        const auto found = viewer.probe_result();
        std::string line;
        char cell[160];
        if (found) {
            complete_ms.push_back(ms_between(t0, found->complete));
            const double head = found->next_head ? ms_between(t0, *found->next_head) : -1;
            if (found->next_head) head_ms.push_back(head);
            std::snprintf(cell, sizeof cell, "%6d  %27.1f  %12.1f  %10zu", i + 1, complete_ms.back(), head,
                          found->jpeg_bytes);
        } else {
            ++missed_socket;
            std::snprintf(cell, sizeof cell, "%6d  %27s  %12s  %10s", i + 1, "-", "-", "-");
        }
        line = cell;
        if (shown) {
            shown_ms.push_back(*shown - t0_wall);
            std::snprintf(cell, sizeof cell, "  %18.1f", shown_ms.back());
        } else {
            if (page) ++missed_browser;
            std::snprintf(cell, sizeof cell, "  %18s", "-");
        }
        std::printf("%s%s%s\n", line.c_str(), cell, socket_done ? "" : "  (socket: no next head within 5 s)");
        std::fflush(stdout);
    }
    std::printf("median  socket part complete %.1f ms (p90 %.1f), next head %.1f ms (p90 %.1f), browser shown %.1f ms "
                "(p90 %.1f); missed: socket %d, browser %d\n",
                median(complete_ms), percentile(complete_ms, 0.9), median(head_ms), percentile(head_ms, 0.9),
                median(shown_ms), percentile(shown_ms, 0.9), missed_socket, missed_browser);
    if (page) {
        const std::string error = page->evaluate("window.qmError || 'none'");
        if (error != "none") std::printf("page script error: %s\n", error.c_str());
    }
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
