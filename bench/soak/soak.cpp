// Soak run of the real host: a class watching and the tablet in use for a set
// time, in a private network namespace with a private Xvfb and HOME.
//
// Run: build-rel/bench/soak/soak_bench [seconds] [samples.csv]   (default 600)
//
// Load: 30 viewers of "/board-stream" (each reads every byte and reconnects
// if its stream ends), 200 pointer datagrams a second, a keyboard action a
// second, an upload every 5 seconds (random content, 16 KiB to 2 MiB, every
// fourth one replacing an earlier name) and a "/connect" every 10 seconds.
// Every second the host's resident memory (VmRSS), open descriptors
// (/proc/pid/fd) and threads (/proc/pid/task) are sampled.
//
// Targets, checked at the end (exit status 1 when one is missed):
// - after the first minute of load, resident memory stays within 5% (max/min);
// - once the load stops and the connection timeout has passed, descriptors
//   and threads are back to their baseline (taken after one warm-up request
//   of each kind, when the host is idle);
// - every request is answered with its expected status;
// - every upload is on disk byte for byte.
#include "tests/broadcast/frame_check.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillmere::e2e;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int VIEWERS = 30;
constexpr int DATAGRAMS_PER_SECOND = 200;
constexpr auto KEYBOARD_PERIOD = 1s;
constexpr auto UPLOAD_PERIOD = 5s;
constexpr auto CONNECT_PERIOD = 10s;
constexpr auto SETTLE_TIME = 60s; // memory is judged after this much load
// The host cuts a silent connection after 20 s; allow that and a margin.
constexpr auto DRAIN_LIMIT = 30s;
constexpr double MEMORY_TOLERANCE = 0.05;

struct sample {
    double seconds = 0;
    long rss_kib = 0;
    int fds = 0;
    int threads = 0;
    bool loaded = false;
};

sample take_sample(pid_t pid, clock_type::time_point start, bool loaded) {
    return {std::chrono::duration<double>(clock_type::now() - start).count(), resident_kilobytes(pid),
            static_cast<int>(names_in("/proc/" + std::to_string(pid) + "/fd").size()), thread_count(pid),
            loaded};
}

// Requests of one kind: sent, answered with the expected status, and the rest.
struct tally {
    std::atomic<long> sent{0};
    std::atomic<long> ok{0};
    std::atomic<long> unanswered{0};
    std::atomic<long> wrong{0};
    void count(int status, int expected) {
        ++sent;
        if (status == expected) ++ok;
        else if (status == 0) ++unanswered;
        else ++wrong;
    }
    void print(const char* name) const {
        std::printf("  %-16s sent %6ld  ok %6ld  unanswered %4ld  other status %4ld\n", name, sent.load(), ok.load(),
                    unanswered.load(), wrong.load());
    }
    bool clean() const { return sent > 0 && ok == sent; }
};

std::string random_bytes(std::mt19937& generator, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

// Sleeps until `next`, then moves it on by `period`; false once `stop` is set.
bool pace(std::atomic<bool>& stop, clock_type::time_point& next, clock_type::duration period) {
    while (!stop && clock_type::now() < next)
        std::this_thread::sleep_for(std::min<clock_type::duration>(next - clock_type::now(), 50ms));
    next += period;
    return !stop;
}

struct viewer_stats {
    std::atomic<long> frames{0};
    std::atomic<long> bytes{0};
    std::atomic<long> opened{0};
    std::atomic<long> refused{0}; // no 200 head
    std::atomic<long> broken{0};  // the stream ended while the load ran
};

// Each viewer is a device of its own (127.0.0.10 and on), as in a classroom.
void watch(std::atomic<bool>& stop, viewer_stats& stats, const std::string& device) {
    while (!stop) {
        tcp_connection connection(5555, 5s, device);
        ++stats.opened;
        http_response head;
        if (!connection.send_all("GET /board-stream HTTP/1.1\r\nHost: 10.200.1.1\r\n\r\n") ||
            !connection.read_head(head) || head.status != 200) {
            ++stats.refused;
            std::this_thread::sleep_for(500ms);
            continue;
        }
        std::string tail;
        for (;;) {
            std::string more = connection.read_some();
            if (stop) return; // closed normally when `connection` goes
            if (more.empty()) {
                ++stats.broken;
                break;
            }
            stats.bytes += static_cast<long>(more.size());
            std::string seen = tail + more;
            for (std::size_t at = 0; (at = seen.find("--frame\r\n", at)) != std::string::npos; at += 9) ++stats.frames;
            tail = seen.substr(seen.size() > 8 ? seen.size() - 8 : 0);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const auto duration = std::chrono::seconds(argc > 1 ? std::atol(argv[1]) : 600);
    const std::string samples_path = argc > 2 ? argv[2] : "soak-samples.csv";
    enter_private_network();
    ::signal(SIGPIPE, SIG_IGN);

    // The host on a LAN-like address; the load comes from the teacher's
    // approved tablet (the board itself gets no control).
    lan_device tablet(1, true);
    virtual_display display("1280x720x24");
    // A corner of the board keeps changing, as a lesson's video would, so the
    // viewers get a frame every period.
    quillmere::test::moving_picture moving(display.name(), 40, 40);
    host_process host(display);
    const pid_t pid = host.pid();
    if (!tcp_port_open(5555)) {
        std::fprintf(stderr, "the host did not start: %s\n", host.stderr_text().c_str());
        return 2;
    }
    if (const std::string failed = approve(host, tablet); !failed.empty()) {
        std::fprintf(stderr, "cannot approve the tablet: %s\n", failed.c_str());
        return 2;
    }
    talk_from from_tablet(tablet);
    const auto start = clock_type::now();
    std::this_thread::sleep_for(1s);
    const sample fresh = take_sample(pid, start, false);

    // Warm-up: one request of each kind, so what the host opens once and keeps
    // (its keyboard's display connection, ...) is part of the baseline.
    std::mt19937 generator(20261215);
    {
        std::string type;
        std::string body = multipart_body("file", "warm-up.bin", "warm", type);
        http_post("/upload-file", type, body);
        http_post("/keyboard-action", "application/json", R"({"text":"q"})");
        http_get("/connect?tablet_ip=10.0.0.7:8080");
        send_datagram("abs_move:0.5,0.5");
        tcp_connection viewer;
        viewer.send_all("GET /board-stream HTTP/1.0\r\n\r\n");
        std::string some;
        viewer.read_stream_until("--frame", some);
    }
    std::this_thread::sleep_for(2s);
    const sample baseline = take_sample(pid, start, false);

    std::atomic<bool> stop{false};
    std::vector<sample> samples;
    std::mutex samples_mutex;
    std::atomic<bool> loaded{true};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        auto next = clock_type::now();
        while (sampling) {
            sample s = take_sample(pid, start, loaded);
            {
                std::lock_guard lock(samples_mutex);
                samples.push_back(s);
            }
            next += 1s;
            std::this_thread::sleep_until(next);
        }
    });

    const auto load_start = clock_type::now();
    viewer_stats viewers;
    std::vector<std::thread> threads;
    for (int i = 0; i < VIEWERS; ++i)
        threads.emplace_back([&, i] { watch(stop, viewers, "127.0.0." + std::to_string(10 + i)); });

    std::atomic<long> datagrams{0};
    threads.emplace_back([&] {
        auto next = clock_type::now();
        std::mt19937 g(1);
        std::uniform_real_distribution<double> where(0.0, 1.0);
        while (pace(stop, next, std::chrono::microseconds(1'000'000 / DATAGRAMS_PER_SECOND))) {
            char text[64];
            std::snprintf(text, sizeof text, "abs_move:%.4f,%.4f", where(g), where(g));
            send_datagram(text);
            ++datagrams;
        }
    });

    tally keyboard, uploads, connects;
    std::atomic<long> uploads_whole{0}, uploads_damaged{0};
    threads.emplace_back([&] {
        auto next = clock_type::now();
        while (pace(stop, next, KEYBOARD_PERIOD))
            keyboard.count(http_post("/keyboard-action", "application/json", R"({"text":"q"})").status, 200);
    });
    threads.emplace_back([&] {
        auto next = clock_type::now();
        for (long n = 0; pace(stop, next, UPLOAD_PERIOD); ++n) {
            const std::size_t size = std::uniform_int_distribution<std::size_t>(16 << 10, 2 << 20)(generator);
            const std::string content = random_bytes(generator, size);
            const std::string name = n % 4 == 3 ? "soak-replaced.bin" : "soak-" + std::to_string(n) + ".bin";
            std::string type;
            const std::string body = multipart_body("file", name, content, type);
            const int status = http_post("/upload-file", type, body).status;
            uploads.count(status, 200);
            if (status == 200) {
                if (file_content(host.incoming() / name) == content) ++uploads_whole;
                else ++uploads_damaged;
            }
        }
    });
    threads.emplace_back([&] {
        auto next = clock_type::now();
        while (pace(stop, next, CONNECT_PERIOD))
            connects.count(http_get("/connect?tablet_ip=10.0.0.7:8080").status, 200);
    });

    std::this_thread::sleep_until(load_start + duration);
    stop = true;
    for (auto& t : threads) t.join();
    const auto load_end = clock_type::now();
    loaded = false;

    // The load has stopped and every client has closed: wait for descriptors
    // and threads to come back (a silent connection lasts the timeout at most).
    bool drained = wait_until(
        [&] {
            sample s = take_sample(pid, start, false);
            return s.fds <= baseline.fds && s.threads <= baseline.threads;
        },
        DRAIN_LIMIT);
    const double drain_seconds = std::chrono::duration<double>(clock_type::now() - load_end).count();
    std::this_thread::sleep_for(1s);
    sampling = false;
    sampler.join();
    const sample after = take_sample(pid, start, false);
    const bool alive = !host.wait_exit(0ms);

    std::ofstream csv(samples_path);
    csv << "seconds,rss_kib,fds,threads,loaded\n";
    long rss_min = 0, rss_max = 0, rss_first = 0, rss_last = 0;
    int fds_max = 0, threads_max = 0;
    const double settle_at =
        std::chrono::duration<double>(load_start - start).count() + std::chrono::duration<double>(SETTLE_TIME).count();
    for (const sample& s : samples) {
        csv << s.seconds << ',' << s.rss_kib << ',' << s.fds << ',' << s.threads << ',' << s.loaded << '\n';
        if (!s.loaded) continue;
        fds_max = std::max(fds_max, s.fds);
        threads_max = std::max(threads_max, s.threads);
        if (s.seconds < settle_at) continue;
        if (rss_first == 0) rss_first = rss_min = rss_max = s.rss_kib;
        rss_min = std::min(rss_min, s.rss_kib);
        rss_max = std::max(rss_max, s.rss_kib);
        rss_last = s.rss_kib;
    }
    const double variation = rss_min > 0 ? double(rss_max - rss_min) / double(rss_min) : 1.0;
    const double load_seconds = std::chrono::duration<double>(load_end - load_start).count();

    std::printf("soak: %.0f s of load, %zu samples written to %s\n", load_seconds, samples.size(),
                samples_path.c_str());
    std::printf("memory (VmRSS): fresh %ld KiB, baseline %ld KiB; after the first minute %ld..%ld KiB "
                "(first %ld, last %ld), variation %.2f%% (target < %.0f%%)\n",
                fresh.rss_kib, baseline.rss_kib, rss_min, rss_max, rss_first, rss_last, variation * 100,
                MEMORY_TOLERANCE * 100);
    std::printf("descriptors: baseline %d, peak %d, after %.1f s of quiet %d\n", baseline.fds, fds_max, drain_seconds,
                after.fds);
    std::printf("threads:     baseline %d, peak %d, after %.1f s of quiet %d\n", baseline.threads, threads_max,
                drain_seconds, after.threads);
    std::printf("viewers: %d, %ld frames (%.1f a second each), %.1f MB read, %ld streams opened, "
                "%ld refused, %ld ended during the load\n",
                VIEWERS, viewers.frames.load(), double(viewers.frames) / load_seconds / VIEWERS,
                double(viewers.bytes) / 1e6, viewers.opened.load(), viewers.refused.load(), viewers.broken.load());
    std::printf("datagrams sent: %ld (%.0f a second)\n", datagrams.load(), double(datagrams) / load_seconds);
    std::printf("requests:\n");
    keyboard.print("keyboard-action");
    uploads.print("upload-file");
    connects.print("connect");
    std::printf("uploads on disk whole: %ld, damaged or missing: %ld\n", uploads_whole.load(), uploads_damaged.load());
    std::printf("host still running: %s; its stderr: \"%s\"\n", alive ? "yes" : "no", host.stderr_text().c_str());

    const bool passed = variation < MEMORY_TOLERANCE && drained && after.fds <= baseline.fds &&
                        after.threads <= baseline.threads && keyboard.clean() && uploads.clean() &&
                        connects.clean() && uploads_damaged == 0 && uploads_whole == uploads.sent &&
                        viewers.refused == 0 && viewers.broken == 0 && alive && host.stderr_text().empty();
    std::printf("result: %s\n", passed ? "PASS" : "FAIL");
    return passed ? 0 : 1;
}
