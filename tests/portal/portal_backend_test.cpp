// The portal backend on a private headless GNOME: the desktop's question is
// answered by clicking it, the screen is read back through the backend's
// capture contexts, and its input is read back by a test window of our own.
// One stack and one shared session serve every case (the stack takes
// seconds to start); the refusal case asks for a second session.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/portal/session.h"
#include "tests/portal/consent_dialog.h"
#include "tests/portal/headless_gnome.h"
#include "tests/portal/mutter_session.h"
#include "tests/wayland/test_window.h"

namespace quillmere::portal_testing {
namespace {

using namespace std::chrono_literals;
using wayland_testing::key_event;
using wayland_testing::painted_rectangle;
using wayland_testing::pointer_event;
using wayland_testing::test_window;

// Colours of the test window; none is near the dialog's accent blue.
constexpr std::uint32_t BACKGROUND = 0x30a050;
// The mark is painted at MARK_AREA; REPAINT is the full-window colour of the two-thread case, read
// at (600, 500), which lies outside the mark.
constexpr std::uint32_t MARK = 0xd04020;
constexpr std::uint32_t REPAINT = 0xe0c030;
// The mark's left edge is at x 200 and its top at y 100, and it is 60 wide and 40 high; the
// capture case reads its corners and the pixels just outside it.
const painted_rectangle MARK_AREA{200, 100, 60, 40, MARK};

// Members are built in order, the GNOME stack first, since the window and the watcher need its
// display and bus; they are destroyed in reverse, so the session goes before the stack.
struct stack {
    headless_gnome gnome;
    test_window window{BACKGROUND};
    mutter_session watcher;
    std::shared_ptr<portal::remote_session> session;
};

// Names the first missing program and is set once in SetUpTestSuite; while it is non-empty, every
// case skips.
std::string missing_part;
// Created by SetUpTestSuite only when the stack is installed, and deleted by TearDownTestSuite.
stack* shared = nullptr;

// Packs the pixel's bytes 2, 1 and 0 into one value, byte 2 highest: bytes 0x50, 0xa0, 0x30 in
// memory give 0x30a050, which is BACKGROUND.
std::uint32_t colour_at(const captured_image& image, int x, int y) {
    const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Opens a session through the portal while the test answers the desktop's
// question.
std::shared_ptr<portal::remote_session> open_answered(mutter_session& watcher, consent answer,
                                                      const std::string& token_file) {
    // The portal session's constructor blocks until the desktop's question is answered, for up to
    // 30 seconds, so it runs on another thread while this one clicks the dialog; get() hands back
    // the session or rethrows what the constructor threw.
    auto opening = std::async(std::launch::async,
                              [token_file] { return std::make_shared<portal::remote_session>(token_file, 30s); });
    answer_consent_dialog(watcher, answer);
    return opening.get();
}

class PortalBackend : public ::testing::Test {
protected:
    // Returns with `shared` still null when a program is missing; each SetUp then skips.
    static void SetUpTestSuite() {
        if (!gnome_stack_installed(missing_part)) return;
        shared = new stack;
        shared->window.paint(BACKGROUND, {MARK_AREA});
        shared->session = open_answered(shared->watcher, consent::share, shared->gnome.home() + "/token");
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        if (!missing_part.empty())
            GTEST_SKIP() << "the headless GNOME stack is not installed (no " << missing_part
                         << "; scripts/install-deps test installs it)";
        ASSERT_NE(shared, nullptr);
        // Each case starts with the mark painted on the background, which undoes a REPAINT left by
        // an earlier case, and with the window cleared.
        shared->window.paint(BACKGROUND, {MARK_AREA});
        shared->window.clear();
    }
    void TearDown() override {
        // The stack's logs go to stderr only for a failed case.
        if (HasFailure() && shared != nullptr) std::fprintf(stderr, "%s\n", shared->gnome.logs().c_str());
    }
};

TEST_F(PortalBackend, CaptureShowsTheWindowWhereItIs) {
    auto context = portal::make_capture_context(shared->session);
    const auto monitors = context->monitors();
    const monitor_region screen{0, 0, MONITOR_WIDTH, MONITOR_HEIGHT};
    // The list has two entries, both the whole 1280x720 monitor; every case uses the second.
    ASSERT_EQ(monitors, (std::vector<monitor_region>{screen, screen}));
    ASSERT_TRUE(context->wait_for_change(monitors[1], std::chrono::steady_clock::now() + 5s));
    // The newest frame may still be the one before the paint: wait for it.
    captured_image whole = context->grab(monitors[1]);
    // Waits for up to 50 more frames, each for at most 100 ms, until the mark's top-left pixel
    // shows MARK.
    for (int i = 0; i < 50 && colour_at(whole, MARK_AREA.x, MARK_AREA.y) != MARK; ++i) {
        context->wait_for_change(monitors[1], std::chrono::steady_clock::now() + 100ms);
        whole = context->grab(monitors[1]);
    }
    ASSERT_EQ(whole.width, MONITOR_WIDTH);
    ASSERT_EQ(whole.height, MONITOR_HEIGHT);
    EXPECT_GE(whole.stride, MONITOR_WIDTH * 4);
    EXPECT_EQ(colour_at(whole, 20, 20), BACKGROUND);
    EXPECT_EQ(colour_at(whole, MONITOR_WIDTH - 20, MONITOR_HEIGHT - 20), BACKGROUND);
    EXPECT_EQ(colour_at(whole, MARK_AREA.x, MARK_AREA.y), MARK);
    EXPECT_EQ(colour_at(whole, MARK_AREA.x + MARK_AREA.width - 1, MARK_AREA.y + MARK_AREA.height - 1), MARK);
    // The pixel one left of the mark and the one just below it must both be background.
    EXPECT_EQ(colour_at(whole, MARK_AREA.x - 1, MARK_AREA.y), BACKGROUND);
    EXPECT_EQ(colour_at(whole, MARK_AREA.x, MARK_AREA.y + MARK_AREA.height), BACKGROUND);

    // A part of the screen: the mark fills it exactly.
    const captured_image part = context->grab({MARK_AREA.x, MARK_AREA.y, MARK_AREA.width, MARK_AREA.height});
    ASSERT_EQ(part.width, MARK_AREA.width);
    ASSERT_EQ(part.height, MARK_AREA.height);
    // Samples every ninth column of every seventh row.
    for (int y = 0; y < part.height; y += 7)
        for (int x = 0; x < part.width; x += 9) ASSERT_EQ(colour_at(part, x, y), MARK) << x << "," << y;
    // A region starting at x 1270 and 20 wide runs to 1290, past the 1280 edge, and must throw.
    EXPECT_THROW(context->grab({MONITOR_WIDTH - 10, 0, 20, 20}), std::runtime_error);
}

TEST_F(PortalBackend, WaitForChangeAnswersOnlyWhenTheScreenChanges) {
    auto context = portal::make_capture_context(shared->session);
    const monitor_region screen = context->monitors()[1];
    // A fresh context that has not grabbed yet reports a change even with a deadline already
    // reached.
    EXPECT_TRUE(context->wait_for_change(screen, std::chrono::steady_clock::now()));
    context->grab(screen);
    // Let the paint of SetUp reach the stream, then the screen is still.
    while (context->wait_for_change(screen, std::chrono::steady_clock::now() + 500ms)) context->grab(screen);
    // After the drain loop has seen 500 ms without a change, a further second must pass without
    // one.
    EXPECT_FALSE(context->wait_for_change(screen, std::chrono::steady_clock::now() + 1s));

    // Two contexts on two threads each see the repaint.
    auto waiter = [](std::unique_ptr<capture_context> c) {
        // Each context grabs once first, so only a change after that counts. The waiter returns 0
        // when no change comes within ten seconds and 1 when 50 more frames never show REPAINT, so
        // each failure is told apart from the expected colour.
        const monitor_region m = c->monitors()[1];
        c->grab(m);
        if (!c->wait_for_change(m, std::chrono::steady_clock::now() + 10s)) return 0u;
        for (int i = 0; i < 50; ++i) {
            const std::uint32_t seen = colour_at(c->grab(m), 600, 500);
            if (seen == REPAINT) return seen;
            c->wait_for_change(m, std::chrono::steady_clock::now() + 100ms);
        }
        return 1u;
    };
    auto first = std::async(std::launch::async, waiter, portal::make_capture_context(shared->session));
    auto second = std::async(std::launch::async, waiter, portal::make_capture_context(shared->session));
    std::this_thread::sleep_for(200ms); // both wait
    shared->window.paint(REPAINT);
    // The main context sees the repaint too.
    EXPECT_TRUE(context->wait_for_change(screen, std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(first.get(), REPAINT);
    EXPECT_EQ(second.get(), REPAINT);
}

TEST_F(PortalBackend, PointerLandsWhereAskedAndClicks) {
    auto input = portal::make_input_facility(shared->session);
    const screen_point size = input->screen_size();
    EXPECT_EQ(size.x, MONITOR_WIDTH);
    EXPECT_EQ(size.y, MONITOR_HEIGHT);
    struct move {
        double x, y;
        int want_x, want_y;
    };
    // Fractions are dropped, so 300.7, 200.2 lands on 300, 200, and positions off the monitor are
    // held to its edges, so 5000, -40 lands on 1279, 0. The last move leaves the pointer at 640,
    // 360, where the clicks below must land.
    for (const move m : {move{300.7, 200.2, 300, 200}, move{0, 0, 0, 0}, move{5000, -40, MONITOR_WIDTH - 1, 0},
                         move{MONITOR_WIDTH - 1, MONITOR_HEIGHT - 1, MONITOR_WIDTH - 1, MONITOR_HEIGHT - 1},
                         move{640, 360, 640, 360}}) {
        shared->window.clear();
        input->move_pointer(m.x, m.y);
        const auto events = shared->window.wait_pointer(1);
        ASSERT_FALSE(events.empty()) << m.x << "," << m.y;
        EXPECT_EQ(events.back(), (pointer_event{pointer_event::motion, m.want_x, m.want_y})) << m.x << "," << m.y;
        // The facility reports the same clamped position it moved to.
        EXPECT_EQ(input->pointer_position().x, m.want_x);
        EXPECT_EQ(input->pointer_position().y, m.want_y);
    }
    shared->window.clear();
    input->click();
    input->right_click();
    input->button_down();
    input->button_up();
    // A click, a right click, then a separate press and release give six events, all at the last
    // position.
    const auto events = shared->window.wait_pointer(6);
    EXPECT_EQ(events, (std::vector<pointer_event>{
                          {pointer_event::press, 640, 360, BTN_LEFT}, {pointer_event::release, 640, 360, BTN_LEFT},
                          {pointer_event::press, 640, 360, BTN_RIGHT}, {pointer_event::release, 640, 360, BTN_RIGHT},
                          {pointer_event::press, 640, 360, BTN_LEFT}, {pointer_event::release, 640, 360, BTN_LEFT}}));
}

TEST_F(PortalBackend, ReleaseAllLetsGoOfAHeldButtonAndEndsTheFacility) {
    auto input = portal::make_input_facility(shared->session);
    // Two events are awaited after the press, the motion and the press itself; three are awaited
    // after the release.
    input->move_pointer(500, 400);
    input->button_down();
    EXPECT_EQ(shared->window.wait_pointer(2).back(), (pointer_event{pointer_event::press, 500, 400, BTN_LEFT}));
    input->release_all();
    EXPECT_EQ(shared->window.wait_pointer(3).back(), (pointer_event{pointer_event::release, 500, 400, BTN_LEFT}));
    // After release_all, the facility refuses further actions with runtime_error.
    EXPECT_THROW(input->move_pointer(10, 10), std::runtime_error);
    EXPECT_THROW(input->type_text("x"), std::runtime_error);
    input->release_all(); // a second time does nothing
}

TEST_F(PortalBackend, TypesTextKeysAndCombinations) {
    auto input = portal::make_input_facility(shared->session);
    input->click(); // the window has the keyboard
    shared->window.wait_for_devices();
    shared->window.clear();
    const std::string ascii = "Hello, World! 0~";
    input->type_text(ascii);
    EXPECT_EQ(shared->window.wait_text(ascii.size()), ascii);
    // GNOME 43 types only what its layout (mutter's default, US with the
    // euro on AltGr+E) has keys for and drops the rest: the euro sign goes as
    // the layout's EuroSign, not as its Unicode keysym; é and ж have no key.
    shared->window.clear();
    // The bytes spell a, é, €, ж, b; only a, the euro's three bytes and b arrive, five bytes in
    // all, which is what wait_text is given here.
    input->type_text("a\xc3\xa9\xe2\x82\xac\xd0\xb6" "b");
    EXPECT_EQ(shared->window.wait_text(5), "a\xe2\x82\xac" "b");
    shared->window.clear();
    input->press_key("enter");
    input->press_combination({"shift", "a"});
    input->press_key("fn"); // accepted, presses nothing
    // Enter gives a newline and shift with a gives an A: two bytes.
    EXPECT_EQ(shared->window.wait_text(2), "\nA");
    // An unknown key name is rejected as an invalid argument, and so is the byte 0xff, which never
    // occurs in UTF-8.
    EXPECT_THROW(input->press_key("no-such-key"), std::invalid_argument);
    EXPECT_THROW(input->type_text("\xff"), std::invalid_argument);
}

TEST_F(PortalBackend, PointerAndKeysFromTwoThreadsAtOnce) {
    auto input = portal::make_input_facility(shared->session);
    input->move_pointer(640, 360);
    input->click(); // the window has the keyboard
    shared->window.wait_for_devices();
    shared->window.clear();
    const std::string text = "typed while the pointer moves";
    // Typing runs on another thread while this one moves the pointer 40 times, with x from 400 to
    // 439 on row 300.
    auto typing = std::async(std::launch::async, [&] { input->type_text(text); });
    for (int i = 0; i < 40; ++i) input->move_pointer(400 + i, 300);
    typing.get();
    EXPECT_EQ(shared->window.wait_text(text.size()), text);
    const auto events = shared->window.wait_pointer(40);
    ASSERT_FALSE(events.empty());
    // The last motion must be the last move, (439, 300), so the pointer ends where the final move
    // put it, although keys went in between.
    EXPECT_EQ(events.back(), (pointer_event{pointer_event::motion, 439, 300}));
}

TEST_F(PortalBackend, ARefusedQuestionFailsTheOpeningCleanly) {
    const std::string token = shared->gnome.home() + "/refused-token";
    try {
        // The refusal must surface from open_answered as a runtime_error whose text contains
        // "refused".
        open_answered(shared->watcher, consent::cancel, token);
        FAIL() << "the session opened though the user refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    // The shared session goes on (the click on Cancel may still reach the
    // window first).
    auto input = portal::make_input_facility(shared->session);
    shared->window.clear();
    input->move_pointer(100, 100);
    const pointer_event wanted{pointer_event::motion, 100, 100};
    bool arrived = false;
    // Waits for one, then two, and up to nine events until the motion to (100, 100) is among them;
    // a wait that returns fewer events than asked for ends the search.
    for (std::size_t count = 1; count < 10 && !arrived; ++count) {
        const auto events = shared->window.wait_pointer(count);
        arrived = std::find(events.begin(), events.end(), wanted) != events.end();
        if (events.size() < count) break;
    }
    EXPECT_TRUE(arrived);
}

TEST_F(PortalBackend, ScreenSharedWithoutControlStreamsButRefusesInput) {
    // Opens a second portal session, shared with the interaction switch left off.
    auto session = open_answered(shared->watcher, consent::share_screen_only, shared->gnome.home() + "/screen-only");
    auto context = portal::make_capture_context(session);
    const monitor_region screen = context->monitors()[1];
    EXPECT_EQ(colour_at(context->grab(screen), 20, 20), BACKGROUND);
    auto input = portal::make_input_facility(session);
    EXPECT_EQ(input->screen_size().x, MONITOR_WIDTH);
    // Capture and the screen size work on this session, but each input action throws
    // runtime_error.
    EXPECT_THROW(input->move_pointer(50, 50), std::runtime_error);
    EXPECT_THROW(input->click(), std::runtime_error);
    EXPECT_THROW(input->type_text("x"), std::runtime_error);
    EXPECT_THROW(input->press_key("enter"), std::runtime_error);
}

TEST_F(PortalBackend, NoPortalFailsTheOpeningAtOnce) {
    EXPECT_TRUE(portal::portal_offers_backend());
    // The session bus address is saved so it can be put back after pointing the variable at a path
    // where nothing listens.
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + shared->gnome.home() + "/no-bus").c_str(), 1);
    EXPECT_FALSE(portal::portal_offers_backend());
    // Opening must throw here, not wait out its 30 seconds.
    EXPECT_THROW(portal::remote_session(shared->gnome.home() + "/token", 30s), std::runtime_error);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// With a stack of its own, since it ends part of it: when the desktop ends
// the share, capture and input fail at once instead of waiting on.
TEST(PortalSessionEnd, StreamsEndAndActionsFailWhenTheDesktopEndsTheShare) {
    // The case uses a headless_gnome of its own, since ending the portal's back end would leave
    // the shared stack without it.
    std::string missing;
    if (!gnome_stack_installed(missing)) GTEST_SKIP() << "the headless GNOME stack is not installed (no " << missing << ")";
    headless_gnome gnome;
    test_window window(BACKGROUND);
    mutter_session watcher;
    auto session = open_answered(watcher, consent::share, gnome.home() + "/token");
    auto context = portal::make_capture_context(session);
    auto input = portal::make_input_facility(session);
    const monitor_region screen = context->monitors()[1];
    context->grab(screen);
    input->move_pointer(10, 10);

    // The portal's desktop side goes; mutter ends the sessions it held.
    auto waiting = std::async(std::launch::async, [&] {
        // The wait loops for 15 seconds unless wait_for_change throws, so a future ready within 10
        // seconds means the end of the share broke the wait.
        const auto give_up = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < give_up)
            context->wait_for_change(screen, std::chrono::steady_clock::now() + 1s);
    });
    // end() sends SIGTERM to the back end and waits until it has gone.
    gnome.end("xdg-desktop-portal-gnome");
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the capture wait goes on\n" << gnome.logs();
    EXPECT_THROW(waiting.get(), std::runtime_error);
    EXPECT_THROW(context->grab(screen), std::runtime_error);
    // A context made after the end fails too.
    EXPECT_THROW(portal::make_capture_context(session)->grab(screen), std::runtime_error);
    EXPECT_THROW(input->move_pointer(20, 20), std::runtime_error);
    EXPECT_THROW(input->type_text("x"), std::runtime_error);
}

} // namespace
} // namespace quillmere::portal_testing
