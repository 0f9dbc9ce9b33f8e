// Pointer datagrams sent from the teacher's approved tablet to the real host on
// a LAN-like address and an 800x600 Xvfb, read back from the X server and from
// a window that records button events.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/x11_input/x11_test_support.h"

namespace quillmere::e2e {
namespace {

class PointerE2E : public ::testing::Test, protected board_with_tablet {
protected:

    void SetUp() override { ASSERT_EQ(approval, ""); }
};

TEST_F(PointerE2E, MovesToWhereTheDatagramsSay) {
    struct step {
        std::string datagram;
        point expected;
    };
    // abs_move scales fractions to the 800x600 screen and clamps to the last pixel: 0.9999*800 =
    // 799.92 gives 799, and 1.7 gives 599. move adds pixels and keeps fractions, so two moves of
    // 0.5 make one pixel. An infinite or too-large value clamps to the edge, and nan gives 0.
    const step steps[] = {
        {"abs_move:0.5:0.5", {400, 300}},
        {"abs_move:1:1", {799, 599}},
        {"abs_move:0:0", {0, 0}},
        {"abs_move:-0.2:1.7", {0, 599}},
        {"abs_move:0.9999:0", {799, 0}},
        {"abs_move: 2.5e-1 :\t5E-1\n", {200, 300}},
        {"abs_move:0.5:0.5:anything:else", {400, 300}},
        {"move:3:4", {403, 304}},
        {"move:0.5:0", {403, 304}},
        {"move:0.5:0", {404, 304}}, // two half pixels make one
        {"move:-900:0", {0, 304}},
        {"move:900:900", {799, 599}},
        {"move:-infinity:nan", {0, 0}},
        {"move:1e999:10", {799, 10}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.datagram);
        send_datagram(s.datagram);
        // The returned position is compared so that a failure prints where the pointer actually
        // is.
        EXPECT_EQ(wait_pointer(display.name(), s.expected), s.expected);
    }
}

TEST_F(PointerE2E, BadDatagramsChangeNothingAndTheNextGoodOneActs) {
    send_datagram("abs_move:0.25:0.25");
    ASSERT_EQ(wait_pointer(display.name(), {200, 150}), (point{200, 150}));
    // abs_move refuses inf and 1e308 while move accepts infinity. A leading space, hex, nan(1), an
    // empty field and bytes that are not whole UTF-8 are all refused.
    for (const std::string bad : {"abs_move:0.5", "abs_move::0.5", "abs_move:x:0.5", "abs_move:0x1:0",
                                  "abs_move:inf:0.5", "abs_move:1e308:0.5", "abs_move:0.5:0.5:\xff", "",
                                  "Click", " move:1:1", "move:nan(1):0", "abs_move:0.9:0.9\xc3"}) {
        send_datagram(bad);
    }
    // Tracked position unchanged: a relative move continues from (200, 150).
    send_datagram("move:1:1");
    EXPECT_EQ(wait_pointer(display.name(), {201, 151}), (point{201, 151}));
}

TEST_F(PointerE2E, RelativeMovesContinueFromTheTrackedPosition) {
    // 0.125*800 = 100 and 0.1666667*600 = 100.00002, which gives pixel 100.
    send_datagram("abs_move:0.125:0.1666667"); // (100, 100)
    ASSERT_EQ(wait_pointer(display.name(), {100, 100}), (point{100, 100}));
    // A relative move starts from the host's tracked (100, 100), not from where the local mouse
    // left the X pointer.
    warp_pointer(display.name(), 700, 500); // the local mouse moves it
    send_datagram("move:3:4");
    EXPECT_EQ(wait_pointer(display.name(), {103, 104}), (point{103, 104}));
}

TEST_F(PointerE2E, DownMoveUpIsADragThatAClientSees) {
    x11_testing::event_recorder window(display.name());
    send_datagram("abs_move:0.125:0.25"); // (100, 150)
    ASSERT_EQ(wait_pointer(display.name(), {100, 150}), (point{100, 150}));
    // Only the button events after the pointer reached (100, 150) are compared.
    window.clear();
    send_datagram("mouse_down");
    send_datagram("move:50:0");
    send_datagram("mouse_up");
    send_datagram("right_click");
    std::vector<std::string> seen;
    // Each poll rebuilds the list from every event recorded so far, until five entries are seen.
    wait_until([&] {
        seen.clear();
        for (const auto& e : window.buttons()) {
            if (e.type == 1) seen.push_back("press " + std::to_string(e.button) + " at " + std::to_string(e.x));
            if (e.type == 2) seen.push_back("release " + std::to_string(e.button) + " at " + std::to_string(e.x));
            if (e.type == 3 && e.button1_down) seen.push_back("drag to " + std::to_string(e.x));
        }
        return seen.size() >= 5;
    });
    // The right click lands at 150, where the drag left the pointer.
    EXPECT_EQ(seen, (std::vector<std::string>{"press 1 at 100", "drag to 150", "release 1 at 150",
                                              "press 3 at 150", "release 3 at 150"}));
}

} // namespace
} // namespace quillmere::e2e
