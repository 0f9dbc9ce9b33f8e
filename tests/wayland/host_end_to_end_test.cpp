// The real host on a Wayland desktop (headless sway) that also has an X
// server beside it: the host must choose the compositor, move its pointer,
// type into its windows and stream what it shows.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <cstdlib>
#include <string>

#include "tests/broadcast/frame_check.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/wayland/headless_sway.h"
#include "tests/wayland/test_window.h"

namespace quillmere::e2e {
namespace {

using wayland_testing::painted_rectangle;
using wayland_testing::pointer_event;

constexpr std::uint32_t BACKGROUND = 0x2060a0;
constexpr std::uint32_t MARK = 0xe0c020;

TEST(wayland_host, chooses_the_compositor_and_moves_types_and_streams_there) {
    if (!wayland_testing::sway_installed()) GTEST_SKIP() << "sway is not installed: the Wayland host is not tested";
    wayland_testing::headless_sway sway;
    sway.use();
    wayland_testing::test_window window(BACKGROUND);
    window.paint(BACKGROUND, {{300, 200, 120, 60, MARK}});
    // The teacher's tablet on the board's LAN, and an X server too, which
    // the host must leave alone.
    lan_device tablet{1, true};
    virtual_display display("800x600x24");
    host_options options;
    options.extra_env = {{"WAYLAND_DISPLAY", sway.socket_name()}, {"XDG_RUNTIME_DIR", sway.runtime_dir()}};
    host_process host(display, options);
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet{tablet};
    window.wait_for_devices();

    // A quarter of the way in: (480, 270) on the compositor's 1920x1080
    // output, where X11 would have put (200, 150).
    window.clear();
    send_datagram("abs_move:0.25:0.25");
    send_datagram("click");
    const auto seen = window.wait_pointer(3);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::make_pair(seen[0].x, seen[0].y), std::make_pair(480, 270));
    EXPECT_EQ(seen[1], (pointer_event{pointer_event::press, 480, 270, BTN_LEFT}));
    EXPECT_EQ(seen[2], (pointer_event{pointer_event::release, 480, 270, BTN_LEFT}));

    const std::string text = "Grüße, €, Привет 😀";
    const auto typed = http_post("/keyboard-action", "application/json", "{\"text\": \"" + text + "\"}");
    EXPECT_EQ(typed.status, 200);
    EXPECT_EQ(window.wait_text(text.size()), text);

    // The stream shows the compositor's screen scaled to 1280x720: the mark
    // at (300..419, 200..259) lands at about (200..279, 133..172).
    const auto part = first_board_part();
    ASSERT_TRUE(part.has_value());
    const auto jpeg = test::jpeg_of_part(*part);
    ASSERT_TRUE(jpeg.has_value());
    const auto image = test::decode_jpeg(*jpeg);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 1280);
    ASSERT_EQ(image->height, 720);
    EXPECT_TRUE(test::pixel_near(image->at(240, 152), MARK));
    EXPECT_TRUE(test::pixel_near(image->at(100, 600), BACKGROUND));
    EXPECT_TRUE(test::pixel_near(image->at(1200, 100), BACKGROUND));
}

} // namespace
} // namespace quillmere::e2e
