// The portal backend on a headless GNOME (one 1280x720 monitor) against the
// X11 capture on an Xvfb of the same size, in one run:
//  - grab: median time of a grab of the whole monitor (portal: a copy of the
//    newest frame; X11: a fresh capture);
//  - change: median time from the start of a window's repaint to the wait
//    for a change returning (the test window's own painting of 1280x720
//    pixels, then the frame's way through mutter and PipeWire);
//  - pointer to frame: median time from a pointer move through the portal to
//    the frame that shows it (the pointer is drawn into the frames);
//  - typing: time to type 500 ASCII characters through the portal.
// Run: build/bench/portal/portal_capture_bench [grabs] [changes]   (defaults: 200, 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bench/capture_timing.h"
#include "platform/desktop_choice.h"
#include "platform/portal/session.h"
#include "tests/portal/consent_dialog.h"
#include "tests/portal/headless_gnome.h"
#include "tests/portal/mutter_session.h"
#include "tests/support/xvfb.h"
#include "tests/wayland/test_window.h"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using bench::clock_type;
using bench::median;
using bench::median_grab_ms;
using bench::ms_since;

// Waits until the screen is still, so the next wait answers the next change.
void settle(capture_context& capture, const monitor_region& region) {
    while (capture.wait_for_change(region, clock_type::now() + 300ms)) capture.grab(region);
}

} // namespace

int main(int argc, char** argv) {
    const int grabs = argc > 1 ? std::atoi(argv[1]) : 200;
    const int changes = argc > 2 ? std::atoi(argv[2]) : 30;
    std::string missing;
    if (!portal_testing::gnome_stack_installed(missing)) {
        std::fprintf(stderr, "the headless GNOME stack is not installed (no %s)\n", missing.c_str());
        return 1;
    }
    double x11_grab = 0;
    {
        test_support::xvfb xvfb("1280x720x24");
        ::setenv("DISPLAY", xvfb.name().c_str(), 1);
        auto x11 = x11::open_capture_context();
        x11_grab = median_grab_ms(*x11, grabs);
    }

    portal_testing::headless_gnome gnome;
    wayland_testing::test_window window(0x30a050);
    portal_testing::mutter_session watcher;
    auto opening = std::async(std::launch::async, [&] {
        return std::make_shared<portal::remote_session>(gnome.home() + "/token", 30s);
    });
    portal_testing::answer_consent_dialog(watcher, portal_testing::consent::share);
    auto session = opening.get();
    auto capture = portal::make_capture_context(session);
    auto input = portal::make_input_facility(session);
    const monitor_region region = capture->monitors().at(1);
    const double portal_grab = median_grab_ms(*capture, grabs);

    std::vector<double> change, pointer;
    for (int i = 0; i < changes; ++i) {
        settle(*capture, region);
        const auto start = clock_type::now();
        window.paint(i % 2 == 0 ? 0xd04020 : 0x30a050);
        if (capture->wait_for_change(region, clock_type::now() + 5s)) change.push_back(ms_since(start));
        capture->grab(region);
    }
    for (int i = 0; i < changes; ++i) {
        settle(*capture, region);
        const auto start = clock_type::now();
        input->move_pointer(200 + (i % 2) * 400, 300);
        if (capture->wait_for_change(region, clock_type::now() + 5s)) pointer.push_back(ms_since(start));
        capture->grab(region);
    }
    input->click();
    window.wait_for_devices();
    const std::string text(500, 'a');
    const auto typing_start = clock_type::now();
    input->type_text(text);
    const double typing = ms_since(typing_start);

    std::printf("grab 1280x720:        portal %.3f ms, X11 %.3f ms (portal/X11 %.2f)\n", portal_grab, x11_grab,
                x11_grab > 0 ? portal_grab / x11_grab : 0.0);
    std::printf("change to wait:       median %.2f ms over %zu repaints\n", median(change), change.size());
    std::printf("pointer to frame:     median %.2f ms over %zu moves\n", median(pointer), pointer.size());
    std::printf("typing 500 ASCII:     %.1f ms (%.3f ms a character)\n", typing, typing / 500);
    return 0;
}
