// Shared pieces of the board stream benchmarks: an X client that paints the
// board's content (text, changes, strokes, video, scrolling), a viewer of
// "/board-stream" over a raw socket that times each frame part as it
// arrives, and small helpers (percentiles, running programs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "tests/e2e/harness.h"

namespace quillmere::bench {

using bench_clock = std::chrono::steady_clock;

// ---- The board's content ----

struct colour {
    int r = 0, g = 0, b = 0;
};

// Marker colours a change paints; a viewer tells them apart after JPEG.
inline const colour MARKER_COLOURS[] = {{230, 30, 30}, {30, 30, 230}, {30, 190, 30}};
// 0, 1, 2 for a marker colour, -1 for anything else.
int marker_index(int r, int g, int b);

// Where a change is painted on a 1920x1080 board (outside the scrolled area).
struct box {
    int x, y, width, height;
};
inline constexpr box MARKER_BOX{1440, 60, 400, 240};
// The part of the board that scrolls on a busy board.
inline constexpr int SCROLL_WIDTH = 1400;

// An X client of its own on `display`, drawing on the root window.
class board_painter {
public:
    explicit board_painter(const std::string& display);
    ~board_painter();
    board_painter(const board_painter&) = delete;
    board_painter& operator=(const board_painter&) = delete;

    // A white board full of lines of black text (or, for a slide, a title and
    // a few bullet lines), kept as the root window's background so it stays.
    void text_board(unsigned seed = 1, bool slide = false);
    // Fills `b` with `c` on the root window and waits until the X server has
    // done it.
    void fill(const box& b, colour c);
    // Scrolls the left SCROLL_WIDTH pixels up by one line of text as large as
    // text_board()'s and writes a new line at the bottom (a document or a
    // terminal scrolling).
    void scroll_line();
    // One segment of a pen stroke from (x0, y0) to (x1, y1), 3 pixels wide.
    void stroke(int x0, int y0, int x1, int y1, colour c);
    // Paints the `step`th picture of a moving colour gradient in `b`.
    void video_frame(const box& b, int step);
    void sync();

private:
    struct impl;
    impl* impl_;
};

// ---- A viewer of the board stream ----

// When one frame part was complete (its JPEG and CR LF received) and when the
// head of the part after it had wholly arrived.
struct part_timing {
    bench_clock::time_point complete;
    std::optional<bench_clock::time_point> next_head;
    std::size_t jpeg_bytes = 0;
};

// A change the viewer looks for: the first part completed after `since`
// whose marker box shows marker colour `expected`.
struct probe {
    bench_clock::time_point since;
    int expected = -1;
};

class stream_viewer {
public:
    // Connects to `address`:5555 from a socket made by `make_socket` (a plain
    // TCP socket when empty) and reads "/board-stream" on a thread of its own.
    explicit stream_viewer(const std::string& address = "127.0.0.1",
                           const std::function<int()>& make_socket = {});
    ~stream_viewer();
    stream_viewer(const stream_viewer&) = delete;
    stream_viewer& operator=(const stream_viewer&) = delete;

    bool alive() const { return !ended_; }
    long parts() const { return parts_; }
    long long body_bytes() const { return body_bytes_; }
    // Parts whose JPEG is byte for byte the one of the part before.
    long repeats() const { return repeats_; }
    // Arms a probe; the result is given by probe_result once found.
    void look_for(const probe& p);
    // The timing of the part that first showed the armed probe's colour.
    std::optional<part_timing> probe_result();
    // Whether the head of the part after the found one has arrived too.
    bool probe_done();

private:
    void run(int fd);
    void on_part(std::string_view jpeg, bench_clock::time_point now);

    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<long> parts_{0};
    std::atomic<long long> body_bytes_{0};
    std::atomic<long> repeats_{0};
    std::string last_jpeg_;
    std::mutex mutex_;
    std::optional<probe> probe_;
    std::optional<part_timing> found_;
    bool waiting_head_ = false;
    int fd_ = -1;
    std::thread thread_;
};

// The marker colour index (see marker_index) in MARKER_BOX of a 1280x720
// JPEG frame, decoded at an eighth of its size; -2 when it does not decode.
int marker_in_frame(std::string_view jpeg);

// ---- Helpers ----

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);
double ms_between(bench_clock::time_point a, bench_clock::time_point b);
// Runs a program (no shell), output to /dev/null; true when it exits 0.
bool run_program(const std::vector<std::string>& args);
// What a program (no shell) writes on its standard output.
std::string program_output(const std::vector<std::string>& args);
// The host to run: the one just built, or the program named by the
// environment variable QM_BENCH_HOST (to compare with an earlier build).
quillmere::e2e::host_options bench_host();
// Load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string load_average();

} // namespace quillmere::bench
