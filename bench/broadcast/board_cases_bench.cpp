// What a viewer of the board stream receives, and what it costs the host,
// for three kinds of board: a still 1920x1080 board full of text; a teacher
// writing on it (a few small pen strokes a second); a video playing in a
// 640x360 area (repainted 30 times a second). For each it reports per viewer
// the frames and body bytes per second, the share of frames that repeated the
// frame before byte for byte, and the CPU of the host process and
// of the X server in % of one core, with all viewers on loopback.
// Set QM_BENCH_HOST to run another build of the host (e.g. an earlier one).
//
// Run: build/bench/broadcast/board_cases_bench [seconds per case] [viewers] [still|writing|video ...]
//      (defaults: 5 seconds, 30 viewers, all three cases)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/broadcast/board_bench.h"
#include "bench/broadcast/process_cpu.h"
#include "tests/e2e/harness.h"

namespace {

using namespace quillmere::bench;
using namespace quillmere::e2e;
using namespace std::chrono_literals;

// Changes the board the way the case does until `stop`; counts its paints.
void drive(const std::string& kind, board_painter& painter, const std::atomic<bool>& stop, std::atomic<long>& paints) {
    if (kind == "still") return;
    if (kind == "video") {
        const box area{640, 360, 640, 360};
        auto next = bench_clock::now();
        for (int step = 0; !stop; ++step) {
            painter.video_frame(area, step);
            ++paints;
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
        return;
    }
    // Writing: a stroke of 8 short segments, one every 25 ms, then a pause of
    // 200 ms: about 2.5 strokes a second, drifting over the board.
    int x = 300, y = 500;
    const colour ink{20, 60, 200};
    while (!stop) {
        for (int i = 0; i < 8 && !stop; ++i) {
            const int nx = x + 6, ny = y + ((i % 4) < 2 ? 4 : -4);
            painter.stroke(x, y, nx, ny, ink);
            ++paints;
            x = nx;
            y = ny;
            std::this_thread::sleep_for(25ms);
        }
        x += 10;
        if (x > 1300) {
            x = 300;
            y += 40;
        }
        std::this_thread::sleep_for(200ms);
    }
}

} // namespace

int main(int argc, char** argv) {
    enter_private_network();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int count = argc > 2 ? std::atoi(argv[2]) : 30;
    std::vector<std::string> kinds;
    for (int i = 3; i < argc; ++i) kinds.emplace_back(argv[i]);
    if (kinds.empty()) kinds = {"still", "writing", "video"};

    virtual_display display("1920x1080x24");
    board_painter painter(display.name());
    host_process host(display, bench_host());
    const pid_t x_pid = display.pid();

    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("case     viewers  paints/s  fps min  fps mean  KB/s per viewer  host cpu %% (user, system)  "
                "X cpu %%  host cpu ms/frame  repeated %%\n");
    for (const std::string& kind : kinds) {
        painter.text_board();
        std::this_thread::sleep_for(500ms);
        std::atomic<bool> stop{false};
        std::atomic<long> paints{0};
        std::thread driver([&] { drive(kind, painter, stop, paints); });

        std::vector<std::unique_ptr<stream_viewer>> viewers;
        for (int i = 0; i < count; ++i) viewers.push_back(std::make_unique<stream_viewer>());
        std::this_thread::sleep_for(1500ms);

        std::vector<long> parts_before, repeats_before;
        std::vector<long long> bytes_before;
        for (auto& v : viewers) {
            parts_before.push_back(v->parts());
            repeats_before.push_back(v->repeats());
            bytes_before.push_back(v->body_bytes());
        }
        const long paints_before = paints;
        const cpu_split host_before = cpu_of(host.pid());
        const double x_before = x_pid > 0 ? cpu_of(x_pid).total() : 0;
        const auto start = bench_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(bench_clock::now() - start).count();
        const cpu_split host_after = cpu_of(host.pid());
        const double x_cpu = x_pid > 0 ? cpu_of(x_pid).total() - x_before : 0;
        const long paint_count = paints - paints_before;

        double fps_min = 1e9, fps_sum = 0, bytes_sum = 0, parts_sum = 0, repeats_sum = 0;
        int alive = 0;
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            const double fps = static_cast<double>(viewers[i]->parts() - parts_before[i]) / wall;
            fps_min = std::min(fps_min, fps);
            fps_sum += fps;
            bytes_sum += static_cast<double>(viewers[i]->body_bytes() - bytes_before[i]) / wall;
            alive += viewers[i]->alive() ? 1 : 0;
            parts_sum += static_cast<double>(viewers[i]->parts() - parts_before[i]);
            repeats_sum += static_cast<double>(viewers[i]->repeats() - repeats_before[i]);
        }
        const double user = host_after.user - host_before.user, system = host_after.system - host_before.system;
        const double fps_mean = fps_sum / count;
        std::printf("%-8s %7d  %8.1f  %7.2f  %8.2f  %15.1f  %10.2f (%5.2f, %5.2f)  %7.2f  %17.2f  %10.1f%s\n", kind.c_str(),
                    count, static_cast<double>(paint_count) / wall, fps_min, fps_mean, bytes_sum / count / 1024,
                    100 * (user + system) / wall, 100 * user / wall, 100 * system / wall, 100 * x_cpu / wall,
                    fps_mean > 0 ? 1000 * (user + system) / (fps_mean * wall) : 0.0,
                    parts_sum > 0 ? 100 * repeats_sum / parts_sum : 0.0,
                    alive == count ? "" : "  (some viewers ended)");
        std::fflush(stdout);
        stop = true;
        driver.join();
        viewers.clear();
        std::this_thread::sleep_for(500ms);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
