// Desktop capture contexts against a private X server: monitor lists,
// grabbed pixels in blue, green, red, ignored order, regions of changing
// size, several contexts at once, and a server that goes away.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "tests/broadcast/frame_check.h"
#include "tests/support/xvfb.h"

namespace quillmere {
namespace {

// Each test starts its own Xvfb with the given geometry and points DISPLAY at it, so
// open_capture_context, which takes no display name, connects to that server; the server lives
// until the fixture is destroyed.
class x11_capture_test : public ::testing::Test {
protected:
    void start(const std::string& geometry) {
        server = std::make_unique<test_support::xvfb>(geometry);
        setenv("DISPLAY", server->name().c_str(), 1);
    }
    std::unique_ptr<test_support::xvfb> server;
};

// Every pixel of `image` is (r, g, b) in blue, green, red order.
bool solid(const captured_image& image, int r, int g, int b) {
    // Rows are stepped by stride, not width * 4, so any padding after a row is never read; the
    // fourth byte of each pixel is not checked.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.stride + x * 4;
            if (p[0] != b || p[1] != g || p[2] != r) return false;
        }
    return true;
}

TEST_F(x11_capture_test, grabs_the_painted_desktop_in_blue_green_red_order) {
    // A depth of 24 lets paint_root's packed colours land exactly as written, which solid's exact
    // comparison needs.
    start("800x600x24");
    test::paint_root(server->name(), 0xC8, 0x28, 0x10);
    auto context = open_capture_context();
    const auto monitors = context->monitors();
    // On a server with one output, two regions come back, both covering the whole screen; the
    // tests grab the second.
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (monitor_region{0, 0, 800, 600}));
    EXPECT_EQ(monitors[1], (monitor_region{0, 0, 800, 600}));

    const captured_image whole = context->grab(monitors[1]);
    EXPECT_EQ(whole.width, 800);
    EXPECT_EQ(whole.height, 600);
    // Only a lower bound on stride is required, since rows may be padded.
    EXPECT_GE(whole.stride, 800 * 4);
    EXPECT_TRUE(solid(whole, 0xC8, 0x28, 0x10));

    // A region of another size gets an image of its own size; the colour
    // change shows that each grab is fresh.
    test::paint_root(server->name(), 0x10, 0xE0, 0x30);
    // The region runs from (100, 50) to (420, 250), inside the 800x600 screen.
    const captured_image part = context->grab({100, 50, 320, 200});
    EXPECT_EQ(part.width, 320);
    EXPECT_EQ(part.height, 200);
    EXPECT_TRUE(solid(part, 0x10, 0xE0, 0x30));

    // 700 + 320 passes the 800-pixel width, so this region lies partly off the screen.
    EXPECT_THROW(context->grab({700, 500, 320, 200}), std::runtime_error) << "a region off the screen";
    EXPECT_TRUE(solid(context->grab(monitors[1]), 0x10, 0xE0, 0x30)) << "the context still works after a refusal";
}

TEST_F(x11_capture_test, lists_monitors_with_the_primary_first) {
    start("1600x600x24");
    {
        // Two monitors side by side; the right one is primary.
        Display* display = XOpenDisplay(server->name().c_str());
        ASSERT_NE(display, nullptr);
        Window root = DefaultRootWindow(display);
        // Zero-initialised, so left sits at x = 0; mwidth and mheight are the physical size in
        // millimetres. right copies it and changes only name, x and primary.
        XRRMonitorInfo left{};
        left.name = XInternAtom(display, "LEFT", False);
        left.width = 800;
        left.height = 600;
        left.mwidth = 200;
        left.mheight = 150;
        XRRMonitorInfo right = left;
        right.name = XInternAtom(display, "RIGHT", False);
        right.x = 800;
        right.primary = True;
        XRRSetMonitor(display, root, &left);
        XRRSetMonitor(display, root, &right);
        XSync(display, False);
        XCloseDisplay(display);
    }
    auto context = open_capture_context();
    const auto monitors = context->monitors();
    // The server's own monitor for its one output stays listed after ours.
    ASSERT_EQ(monitors.size(), 4u);
    // Expected order: the whole screen first, then the primary right monitor, then the left one,
    // then the server's own monitor.
    EXPECT_EQ(monitors[0], (monitor_region{0, 0, 1600, 600}));
    EXPECT_EQ(monitors[1], (monitor_region{800, 0, 800, 600}));
    EXPECT_EQ(monitors[2], (monitor_region{0, 0, 800, 600}));
    EXPECT_EQ(monitors[3], (monitor_region{0, 0, 1600, 600}));
    // Only the first individual monitor's pixels come with a grab of it.
    test::paint_root(server->name(), 0x30, 0x60, 0x90);
    EXPECT_EQ(context->grab(monitors[1]).width, 800);
}

TEST_F(x11_capture_test, several_contexts_grab_at_once_on_their_own_threads) {
    start("1280x720x24");
    test::paint_root(server->name(), 0x20, 0x40, 0xF0);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Each thread opens its own context and grabs five times; good is atomic because the threads
    // increment it concurrently, and it is read only after every thread has joined.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto context = open_capture_context();
            const auto region = context->monitors().at(1);
            bool all = true;
            for (int n = 0; n < 5; ++n) all = all && solid(context->grab(region), 0x20, 0x40, 0xF0);
            if (all) ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 4);
}

TEST_F(x11_capture_test, a_lost_server_makes_grabs_throw_without_ending_the_process) {
    start("800x600x24");
    auto context = open_capture_context();
    const auto region = context->monitors().at(1);
    // A first grab succeeds, so the later throws come from the lost server rather than from a
    // context that never worked.
    context->grab(region);
    server->kill_server();
    // Two grabs in a row show that the failure comes back as an exception each time instead of
    // ending the process at the first X I/O error.
    EXPECT_THROW(context->grab(region), std::runtime_error);
    EXPECT_THROW(context->grab(region), std::runtime_error);
    EXPECT_THROW(context->monitors(), std::runtime_error);
    // The context is destroyed while its server is gone, and opening a new one must then throw
    // std::runtime_error too.
    context.reset();
    EXPECT_THROW(open_capture_context(), std::runtime_error);
}


TEST_F(x11_capture_test, tells_of_changes_in_the_region_and_of_nothing_else) {
    using namespace std::chrono_literals;
    using clock_type = std::chrono::steady_clock;
    start("800x600x24");
    test::paint_root(server->name(), 0x20, 0x20, 0x20);
    auto context = open_capture_context();
    // The left half of the 800x600 screen: the pointer's target (100, 100) lies inside it, and the
    // rectangle at x = 500 lies outside.
    const monitor_region left{0, 0, 400, 600};
    EXPECT_TRUE(context->wait_for_change(left, clock_type::now())) << "a new context answers at once";
    context->grab(left);

    Display* x = XOpenDisplay(server->name().c_str());
    ASSERT_NE(x, nullptr);
    const Window root = DefaultRootWindow(x);
    GC gc = XCreateGC(x, root, 0, nullptr);
    XSetSubwindowMode(x, gc, IncludeInferiors);
    XSetForeground(x, gc, 0xE0E0E0);
    struct still_case {
        const char* what;
        std::function<void()> act;
    };
    for (const still_case& c : {still_case{"a still screen", [] {}},
                                still_case{"a pointer move", [&] { XWarpPointer(x, None, root, 0, 0, 0, 0, 100, 100); }},
                                still_case{"a change beside the region",
                                           [&] { XFillRectangle(x, root, gc, 500, 100, 50, 50); }}}) {
        SCOPED_TRACE(c.what);
        c.act();
        XSync(x, False);
        const auto asked = clock_type::now();
        EXPECT_FALSE(context->wait_for_change(left, asked + 300ms));
        // A false answer returned before the deadline would mean the wait gave up early; 1 ms
        // short of 300 ms is accepted.
        EXPECT_GE(clock_type::now() - asked, 299ms) << "waits until the deadline";
    }

    // A window of a program drawing into itself is a change of the screen,
    // as is drawing on the desktop.
    const Window window = XCreateSimpleWindow(x, root, 50, 300, 200, 100, 0, 0, 0x101010);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // override_redirect is set before mapping, so the window appears where it was created, at (50,
    // 300) inside the left region, without a window manager placing it.
    XChangeWindowAttributes(x, window, CWOverrideRedirect, &attributes);
    XMapWindow(x, window);
    XSync(x, False);
    EXPECT_TRUE(context->wait_for_change(left, clock_type::now() + 5s)) << "a window appears";
    // A second, short wait returns false, showing the mapping was reported once.
    EXPECT_FALSE(context->wait_for_change(left, clock_type::now() + 100ms));
    GC own = XCreateGC(x, window, 0, nullptr);
    XSetForeground(x, own, 0x30C030);
    struct change_case {
        const char* what;
        std::function<void()> act;
    };
    for (const change_case& c : {change_case{"the desktop", [&] { XFillRectangle(x, root, gc, 100, 100, 50, 50); }},
                                 change_case{"a window", [&] { XFillRectangle(x, window, own, 10, 10, 30, 30); }}}) {
        SCOPED_TRACE(c.what);
        c.act();
        XSync(x, False);
        const auto changed = clock_type::now();
        EXPECT_TRUE(context->wait_for_change(left, changed + 5s));
        // Beyond the 5 s deadline, the answer must arrive within one second of the change.
        EXPECT_LT(clock_type::now() - changed, 1s);
        EXPECT_FALSE(context->wait_for_change(left, clock_type::now() + 100ms)) << "each change is told once";
    }
    XFreeGC(x, own);
    XFreeGC(x, gc);
    XCloseDisplay(x);
}

} // namespace
} // namespace quillmere
