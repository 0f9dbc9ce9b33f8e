// The real host serving 1, 10, 30 and 60 viewers of "/board-stream" on
// loopback, on a private 1920x1080 X server with a busy desktop, a corner of
// which keeps changing (so every viewer is owed a frame every period). For each
// count it reports the host's CPU (host process and X server, in % of one
// core over the measured seconds) and the frame rate each viewer got.
//
// Set QM_BENCH_HOST to run another build of the host (e.g. an earlier one).
//
// Run: build/bench/broadcast/viewers_bench [seconds per count]   (default 5)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/broadcast/board_bench.h"
#include "bench/broadcast/process_cpu.h"
#include "tests/broadcast/frame_check.h"
#include "tests/e2e/harness.h"

namespace {

using namespace quillmere::e2e;

struct viewer {
    std::atomic<long> parts{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Each viewer is a device of its own, as in a classroom.
void watch(viewer& v, const std::string& device) {
    tcp_connection connection(5555, 5s, device);
    connection.send_all("GET /board-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    http_response head;
    if (!connection.read_head(head)) return;
    const std::string marker = "--frame\r\nContent-Type: image/jpeg";
    std::string carry;
    while (!v.stop) {
        std::string bytes = connection.read_some();
        if (bytes.empty()) return;
        carry += bytes;
        for (std::size_t at = 0; (at = carry.find(marker, at)) != std::string::npos; at += marker.size()) ++v.parts;
        carry.erase(0, carry.size() > marker.size() ? carry.size() - marker.size() : 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    enter_private_network();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    virtual_display display("1920x1080x24");
    quillmere::test::paint_busy_desktop(display.name());
    quillmere::test::moving_picture moving(display.name(), 40, 40);
    host_process host(display, quillmere::bench::bench_host());
    const pid_t x_pid = display.pid();

    std::printf("viewers  host cpu %%  (user %%  system %%)  X server cpu %%  fps min  fps mean\n");
    for (int count : {1, 10, 30, 60}) {
        std::vector<std::unique_ptr<viewer>> viewers;
        for (int i = 0; i < count; ++i) {
            viewers.push_back(std::make_unique<viewer>());
            viewer& v = *viewers.back();
            v.thread = std::thread([&v, i] { watch(v, "127.0.0." + std::to_string(10 + i)); });
        }
        std::this_thread::sleep_for(1500ms);
        std::vector<long> before;
        for (auto& v : viewers) before.push_back(v->parts);
        const cpu_split host_before = cpu_of(host.pid());
        const double x_before = x_pid > 0 ? cpu_of(x_pid).total() : 0;
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const cpu_split host_after = cpu_of(host.pid());
        const double host_user = host_after.user - host_before.user;
        const double host_system = host_after.system - host_before.system;
        const double host_cpu = host_user + host_system;
        const double x_cpu = x_pid > 0 ? cpu_of(x_pid).total() - x_before : 0;
        double fps_min = 1e9, fps_sum = 0;
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            const double fps = (viewers[i]->parts - before[i]) / wall;
            fps_min = std::min(fps_min, fps);
            fps_sum += fps;
        }
        std::printf("%7d  %10.1f  (%6.1f  %8.1f)  %14.1f  %7.2f  %8.2f\n", count, 100 * host_cpu / wall,
                    100 * host_user / wall, 100 * host_system / wall, 100 * x_cpu / wall, fps_min, fps_sum / count);
        std::fflush(stdout);
        for (auto& v : viewers) v->stop = true;
        for (auto& v : viewers) v->thread.join();
        std::this_thread::sleep_for(1s);
    }
    return 0;
}
