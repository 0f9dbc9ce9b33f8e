// A stop leaves no input behind: after SIGTERM, SIGINT or SIGHUP (its
// terminal closed) the board has no
// button the host pressed still down and its keyboard map as the host found
// it, however soon the signal follows the input.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/x11_input/x11_test_support.h"

// After the test framework: Xlib defines macros that clash with its names.
#include <X11/Xlib.h>

namespace quillmere::e2e {
namespace {

// The buttons the X server holds down, as XQueryPointer gives them.
unsigned int pointer_buttons(const std::string& display_name) {
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()), XCloseDisplay);
    if (!display) throw std::runtime_error("cannot open display " + display_name);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

// The input comes from the teacher's approved tablet on the board's LAN.
class StopE2E : public ::testing::TestWithParam<int>, protected board_with_tablet {
protected:

    void SetUp() override { ASSERT_EQ(approval, ""); }

    void stop() {
        host.signal(GetParam());
        ASSERT_TRUE(host.wait_exit(3s)) << "still running after the signal";
    }
};

TEST_P(StopE2E, AHeldLeftButtonIsReleased) {
    send_datagram("abs_move:0.5:0.5");
    send_datagram("mouse_down");
    ASSERT_TRUE(wait_until([&] { return pointer_buttons(display.name()) == Button1Mask; }));
    stop();
    EXPECT_EQ(pointer_buttons(display.name()), 0u);
}

TEST_P(StopE2E, BindingsForCharactersMissingFromTheLayoutAreUndone) {
    const auto before = x11_testing::keyboard_mapping(display.name());
    // Characters no key of the US layout gives: each needs a spare keycode bound.
    ASSERT_EQ(http_post("/keyboard-action", "application/json", R"({"text":"✓数学∑"})").status, 200);
    ASSERT_NE(x11_testing::keyboard_mapping(display.name()), before) << "the bindings were undone before the stop";
    stop();
    EXPECT_EQ(x11_testing::keyboard_mapping(display.name()), before);
}

TEST_P(StopE2E, AnXServerThatStoppedAnsweringDoesNotHoldTheStop) {
    send_datagram("mouse_down");
    ASSERT_TRUE(wait_until([&] { return pointer_buttons(display.name()) == Button1Mask; }));
    ::kill(display.pid(), SIGSTOP);
    host.signal(GetParam());
    const auto status = host.wait_exit(3s);
    ::kill(display.pid(), SIGCONT);
    ASSERT_TRUE(status) << "still running 3 s after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << *status;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopE2E, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP");
                         });

} // namespace
} // namespace quillmere::e2e
