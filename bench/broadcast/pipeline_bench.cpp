// Cost of one board frame: capture (MIT-SHM), scaling to 1280x720, JPEG
// encoding and framing, on a private 1920x1080 X server with a busy desktop.
// Reports the CPU time per frame of this process and of the X server, the
// time from capture start to the finished part (p50, p95), the mean frame
// size, and, when ffmpeg is on the PATH, the same figures for an ffmpeg
// x11grab -> scale -> mjpeg pipeline on the same desktop in the same run.
//
// Run: build/bench/broadcast/pipeline_bench [frames]   (default 300)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "broadcast/frame_sharing.h"
#include "platform/capture.h"
#include "platform/frame_encoder.h"
#include "bench/broadcast/process_cpu.h"
#include "tests/broadcast/frame_check.h"
#include "tests/support/processes.h"
#include "tests/support/xvfb.h"

namespace {

using namespace quillmere;

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// Runs ffmpeg on the display for `frames` frames at quality `q`; prints its
// CPU and the X server's per frame and the mean frame size.
void run_ffmpeg(const test_support::xvfb& server, int frames, int q) {
    const std::string out = "/tmp/qm-pipeline-bench-" + std::to_string(getpid()) + ".mjpeg";
    const std::string frames_text = std::to_string(frames), q_text = std::to_string(q);
    const double server_before = cpu_of(server.pid()).total();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "60", "-video_size",
               "1920x1080", "-i", server.name().c_str(), "-frames:v", frames_text.c_str(), "-vf", "scale=1280:720",
               "-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-q:v", q_text.c_str(), "-f", "mjpeg", out.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double server_cpu = cpu_of(server.pid()).total() - server_before;
    const double own = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    struct stat st{};
    stat(out.c_str(), &st);
    std::remove(out.c_str());
    std::printf("ffmpeg q:v %-2d       cpu/frame %6.2f ms (+ X server %5.2f ms)  frame %7.0f bytes  %5.1f fps  exit %d\n",
                q, own * 1000 / frames, server_cpu * 1000 / frames, static_cast<double>(st.st_size) / frames,
                frames / wall, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    test_support::xvfb server("1920x1080x24");
    setenv("DISPLAY", server.name().c_str(), 1);
    test::paint_busy_desktop(server.name());

    auto context = open_capture_context();
    const monitor_region region = context->monitors().at(1);
    frame_encoder encoder;
    // Warm up: the shared image and the encoder's buffers are made once.
    for (int i = 0; i < 10; ++i) encoder.encode(context->grab(region));

    std::vector<double> to_part_ms, grab_ms;
    double bytes = 0;
    const double cpu_before = process_cpu_seconds();
    const double server_before = cpu_of(server.pid()).total();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const captured_image image = context->grab(region);
        const auto t1 = std::chrono::steady_clock::now();
        const auto jpeg = encoder.encode(image);
        const std::string part = frame_and_next_head(jpeg.data(), jpeg.size());
        const auto t2 = std::chrono::steady_clock::now();
        bytes += static_cast<double>(part.size());
        grab_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        to_part_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    const double server_cpu = cpu_of(server.pid()).total() - server_before;

    std::printf("board pipeline %dx%d -> 1280x720, %d frames\n", region.width, region.height, frames);
    std::printf("ours (q 55)         cpu/frame %6.2f ms (+ X server %5.2f ms)  frame %7.0f bytes  %5.1f fps\n",
                cpu * 1000 / frames, server_cpu * 1000 / frames, bytes / frames, frames / wall);
    std::printf("capture start -> part: p50 %.2f ms  p95 %.2f ms  (grab alone p50 %.2f ms, p95 %.2f ms)\n",
                percentile(to_part_ms, 0.5), percentile(to_part_ms, 0.95), percentile(grab_ms, 0.5),
                percentile(grab_ms, 0.95));

    if (test_support::on_path("ffmpeg")) {
        for (int q : {4, 6, 8}) run_ffmpeg(server, frames, q);
    } else {
        std::printf("ffmpeg is not installed: no comparison\n");
    }
    return 0;
}
