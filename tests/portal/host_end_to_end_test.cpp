// The real host on a GNOME desktop (headless mutter with the desktop portal)
// that also has an X server beside it: the host must choose the portal, ask
// the desktop once (the test answers as the teacher would), then move the
// desktop's pointer, type into its windows and stream what it shows.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/broadcast/frame_check.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/portal/consent_dialog.h"
#include "tests/portal/headless_gnome.h"
#include "tests/portal/mutter_session.h"
#include "tests/wayland/test_window.h"

namespace quillmere::e2e {
namespace {

using portal_testing::consent;
using wayland_testing::pointer_event;

constexpr std::uint32_t BACKGROUND = 0x30a050;
constexpr std::uint32_t MARK = 0xe0c020;

// The host's options on the GNOME desktop: its session's variables, and no
// wait for the service, since the host asks the desktop first.
host_options on_gnome(const portal_testing::headless_gnome& gnome) {
    host_options options;
    options.wait_until_serving = false;
    for (const auto& variable : gnome.environment()) {
        const auto equals = variable.find('=');
        const std::string name = variable.substr(0, equals);
        if (name != "HOME" && name != "PATH") options.extra_env[name] = variable.substr(equals + 1);
    }
    return options;
}

#define SKIP_WITHOUT_GNOME()                                                                                   \
    do {                                                                                                       \
        std::string missing;                                                                                   \
        if (!portal_testing::gnome_stack_installed(missing))                                                   \
            GTEST_SKIP() << "the headless GNOME stack is not installed (no " << missing                        \
                         << "): the host on GNOME is not tested";                                              \
    } while (false)

TEST(portal_host, chooses_the_portal_and_moves_types_and_streams_there) {
    SKIP_WITHOUT_GNOME();
    portal_testing::headless_gnome gnome;
    wayland_testing::test_window window(BACKGROUND);
    window.paint(BACKGROUND, {{300, 200, 120, 60, MARK}});
    portal_testing::mutter_session watcher;
    lan_device tablet{1, true};
    virtual_display display("800x600x24");
    host_process host(display, on_gnome(gnome));
    portal_testing::answer_consent_dialog(watcher, consent::share);
    ASSERT_TRUE(wait_until([] { return tcp_port_open(5555); }, 20s)) << host.stderr_text() << gnome.logs();
    ASSERT_EQ(approve(host, tablet), "");
    talk_from from_tablet{tablet};

    // A quarter of the way in: (320, 180) on the 1280x720 monitor, where
    // X11 would have put (200, 150).
    window.clear();
    send_datagram("abs_move:0.25:0.25");
    send_datagram("click");
    const auto seen = window.wait_pointer(3);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], (pointer_event{pointer_event::motion, 320, 180}));
    EXPECT_EQ(seen[1], (pointer_event{pointer_event::press, 320, 180, BTN_LEFT}));
    EXPECT_EQ(seen[2], (pointer_event{pointer_event::release, 320, 180, BTN_LEFT}));

    window.wait_for_devices();
    const std::string text = "Hello, board!";
    const auto typed = http_post("/keyboard-action", "application/json", "{\"text\": \"" + text + "\"}");
    EXPECT_EQ(typed.status, 200);
    EXPECT_EQ(window.wait_text(text.size()), text);

    // The stream shows the monitor at its own size, 1280x720.
    const auto part = first_board_part();
    ASSERT_TRUE(part.has_value());
    const auto jpeg = test::jpeg_of_part(*part);
    ASSERT_TRUE(jpeg.has_value());
    const auto image = test::decode_jpeg(*jpeg);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 1280);
    ASSERT_EQ(image->height, 720);
    EXPECT_TRUE(test::pixel_near(image->at(360, 240), MARK));
    EXPECT_TRUE(test::pixel_near(image->at(100, 600), BACKGROUND));
    EXPECT_TRUE(test::pixel_near(image->at(1200, 100), BACKGROUND));
}

TEST(portal_host, a_refused_question_ends_the_host_with_one_line_naming_it) {
    SKIP_WITHOUT_GNOME();
    portal_testing::headless_gnome gnome;
    wayland_testing::test_window window(BACKGROUND);
    portal_testing::mutter_session watcher;
    virtual_display display("800x600x24");
    host_process host(display, on_gnome(gnome));
    portal_testing::answer_consent_dialog(watcher, consent::cancel);
    const auto status = host.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "the host still runs after the refusal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_EQ(host.stderr_text(), "quillmere_host: the desktop does not share the screen: the user refused\n");
    EXPECT_FALSE(tcp_port_open(5555));
}

} // namespace
} // namespace quillmere::e2e
