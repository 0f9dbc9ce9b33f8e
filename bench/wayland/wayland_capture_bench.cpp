// The wlroots capture on a headless sway against the X11 capture on an Xvfb
// of the same size (1920x1080), in one run:
//  - grab: median time of a grab of the whole output;
//  - change: median time from a window's commit of a changed 40x40 box to
//    the wait for a change of the output returning (wlroots only: the X11
//    figure comes from DAMAGE and is measured by the broadcast benchmarks).
//  - grab after change: median time of the grab that follows a wait which
//    saw the change (the frame that showed it serves the grab);
//  - typing: time to type 2000 ASCII characters and 2000 distinct CJK ones;
//  - still: how many of N waits of 100 ms on a still screen report a change.
// Run: build/bench/wayland/wayland_capture_bench [grabs] [changes]   (defaults: 200, 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/capture_timing.h"
#include "platform/desktop_choice.h"
#include "platform/input.h"
#include "platform/wlroots/backend.h"
#include "tests/support/xvfb.h"
#include "tests/wayland/headless_sway.h"
#include "tests/wayland/test_window.h"

using namespace quillmere;
using bench::clock_type;
using bench::median;
using bench::median_grab_ms;
using bench::ms_since;

int main(int argc, char** argv) {
    const int grabs = argc > 1 ? std::atoi(argv[1]) : 200;
    const int changes = argc > 2 ? std::atoi(argv[2]) : 30;
    if (!wayland_testing::sway_installed()) {
        std::fprintf(stderr, "sway is not installed\n");
        return 1;
    }
    test_support::xvfb xvfb("1920x1080x24");
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    const double x11_grab = median_grab_ms(*x11::open_capture_context(), grabs);

    wayland_testing::headless_sway sway;
    sway.use();
    wayland_testing::test_window window(0x2060a0);
    const auto capture = wlroots::open_capture_context();
    const double wlroots_grab = median_grab_ms(*capture, grabs);

    const auto output = capture->monitors().at(1);
    capture->wait_for_change(output, clock_type::now());
    capture->grab(output);
    while (capture->wait_for_change(output, clock_type::now() + std::chrono::milliseconds(200))) {
    }
    std::vector<double> latencies, grabs_after_change;
    for (int i = 0; i < changes; ++i) {
        const std::uint32_t colour = (i % 2 == 0) ? 0xe0c020 : 0x20c0e0;
        const auto start = clock_type::now();
        window.paint(0x2060a0, {{500, 500, 40, 40, colour}}, {500, 500, 40, 40});
        if (capture->wait_for_change(output, start + std::chrono::seconds(5))) latencies.push_back(ms_since(start));
        const auto grab_start = clock_type::now();
        capture->grab(output);
        grabs_after_change.push_back(ms_since(grab_start));
    }
    int spurious = 0;
    for (int i = 0; i < 20; ++i)
        if (capture->wait_for_change(output, clock_type::now() + std::chrono::milliseconds(100))) ++spurious;

    // Typing through the virtual keyboard, into the window: ASCII, and CJK
    // characters that each need a key bound in the keyboard's own keymap.
    const auto input = wlroots::open_input_facility();
    window.wait_for_devices();
    std::string ascii, cjk;
    for (int i = 0; i < 2000; ++i) ascii += static_cast<char>('a' + i % 26);
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 2000; ++cp) {
        cjk += static_cast<char>(0xE0 | (cp >> 12));
        cjk += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        cjk += static_cast<char>(0x80 | (cp & 0x3F));
    }
    auto start = clock_type::now();
    input->type_text(ascii);
    const double ascii_ms = ms_since(start);
    start = clock_type::now();
    input->type_text(cjk);
    const double cjk_ms = ms_since(start);
    window.clear();

    std::printf("typing 2000 characters (wlroots): ASCII %.1f ms, 2000 distinct CJK %.1f ms: %.2fx\n", ascii_ms, cjk_ms,
                cjk_ms / ascii_ms);
    std::printf("grab 1920x1080: X11 (Xvfb, MIT-SHM) %.2f ms, wlroots (sway, screencopy) %.2f ms: %.2fx\n", x11_grab,
                wlroots_grab, wlroots_grab / x11_grab);
    std::printf("change to wait's answer (wlroots): median %.2f ms over %zu of %d changes\n", median(latencies),
                latencies.size(), changes);
    std::printf("grab right after a wait saw the change (wlroots): median %.2f ms\n", median(grabs_after_change));
    std::printf("still screen: %d of 20 waits of 100 ms reported a change\n", spurious);
    return 0;
}
