// The wlroots backend (screencopy capture, virtual pointer and keyboard)
// against a private headless sway, read back by a fullscreen test window.
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wlroots/backend.h"
#include "tests/wayland/headless_sway.h"
#include "tests/wayland/test_window.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using wayland_testing::key_event;
using wayland_testing::painted_rectangle;
using wayland_testing::pointer_event;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t BACKGROUND = 0x2060a0;
constexpr std::uint32_t MARK = 0xe0c020;
const painted_rectangle MARK_AT{300, 200, 100, 50, MARK};

// The pixel at (x, y) of a grab as 0xRRGGBB.
std::uint32_t pixel(const captured_image& image, int x, int y) {
    const std::uint8_t* p = image.pixels + static_cast<std::ptrdiff_t>(y) * image.stride + x * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

class WlrootsBackend : public ::testing::Test {
protected:
    std::unique_ptr<wayland_testing::headless_sway> sway;
    std::unique_ptr<wayland_testing::test_window> window;

    void SetUp() override {
        if (!wayland_testing::sway_installed()) GTEST_SKIP() << "sway is not installed: the wlroots backend is not tested";
        sway = std::make_unique<wayland_testing::headless_sway>();
        sway->use();
        window = std::make_unique<wayland_testing::test_window>(BACKGROUND);
        window->paint(BACKGROUND, {MARK_AT});
    }
};

TEST_F(WlrootsBackend, GrabsTheScreenWithTheWindowInPlace) {
    const auto capture = wlroots::open_capture_context();
    const auto monitors = capture->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (monitor_region{0, 0, 1920, 1080}));
    EXPECT_EQ(monitors[1], (monitor_region{0, 0, 1920, 1080}));

    const captured_image whole = capture->grab(monitors[1]);
    ASSERT_EQ(whole.width, 1920);
    ASSERT_EQ(whole.height, 1080);
    ASSERT_GE(whole.stride, 1920 * 4);
    EXPECT_EQ(pixel(whole, 0, 0), BACKGROUND);
    EXPECT_EQ(pixel(whole, 1919, 1079), BACKGROUND);
    EXPECT_EQ(pixel(whole, 300, 200), MARK);
    EXPECT_EQ(pixel(whole, 399, 249), MARK);
    EXPECT_EQ(pixel(whole, 400, 249), BACKGROUND);
    EXPECT_EQ(pixel(whole, 399, 250), BACKGROUND);

    // A part of the output, and a region that reaches past its corner (what
    // no output shows is black).
    const captured_image part = capture->grab({290, 190, 20, 20});
    ASSERT_EQ(part.width, 20);
    ASSERT_EQ(part.height, 20);
    EXPECT_EQ(pixel(part, 0, 0), BACKGROUND);
    EXPECT_EQ(pixel(part, 10, 10), MARK);
    EXPECT_EQ(pixel(part, 19, 19), MARK);
    const captured_image corner = capture->grab({1910, 1070, 20, 20});
    EXPECT_EQ(pixel(corner, 0, 0), BACKGROUND);
    EXPECT_EQ(pixel(corner, 9, 9), BACKGROUND);
    EXPECT_EQ(pixel(corner, 10, 10), 0u);

    EXPECT_THROW(capture->grab({5000, 5000, 10, 10}), std::runtime_error);
    EXPECT_THROW(capture->grab({0, 0, 0, 10}), std::runtime_error);
}

TEST_F(WlrootsBackend, WaitsForChangesOfTheRegionOnly) {
    const auto capture = wlroots::open_capture_context();
    const monitor_region top_left{0, 0, 960, 540};
    EXPECT_TRUE(capture->wait_for_change(top_left, clock_type::now())); // a new context: at once
    capture->grab(top_left);
    // The compositor may report the screen as it first saw it; after that a
    // still screen brings no change.
    int settling = 0;
    while (capture->wait_for_change(top_left, clock_type::now() + 200ms)) ASSERT_LT(++settling, 3);
    auto start = clock_type::now();
    EXPECT_FALSE(capture->wait_for_change(top_left, start + 300ms));
    EXPECT_GE(clock_type::now() - start, 300ms);

    // Grabs, its own and another viewer's, make the compositor draw the
    // screen again; they are no change.
    capture->grab(top_left);
    std::atomic<bool> grabbing{true};
    std::thread other_viewer([&] {
        const auto other = wlroots::open_capture_context();
        while (grabbing) other->grab(other->monitors().at(1));
    });
    EXPECT_FALSE(capture->wait_for_change(top_left, clock_type::now() + 500ms));
    grabbing = false;
    other_viewer.join();

    // A change outside the region is not one.
    window->paint(BACKGROUND, {MARK_AT, {1500, 900, 40, 40, MARK}}, {1500, 900, 40, 40});
    EXPECT_FALSE(capture->wait_for_change(top_left, clock_type::now() + 300ms));

    // One inside is, also while the call already waits.
    std::thread painter([&] {
        std::this_thread::sleep_for(100ms);
        window->paint(BACKGROUND, {MARK_AT, {1500, 900, 40, 40, MARK}, {10, 10, 40, 40, MARK}}, {10, 10, 40, 40});
    });
    start = clock_type::now();
    EXPECT_TRUE(capture->wait_for_change(top_left, start + 5s));
    painter.join();
    // The grab shows it, and also a change that came after the wait while
    // the caller paced itself.
    window->paint(BACKGROUND, {MARK_AT, {1500, 900, 40, 40, MARK}, {10, 10, 40, 40, 0x10e010}}, {10, 10, 40, 40});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pixel(capture->grab(top_left), 20, 20), 0x10e010u);
}

TEST_F(WlrootsBackend, SeveralContextsOnSeveralThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            const auto capture = wlroots::open_capture_context();
            const auto region = capture->monitors().at(1);
            for (int n = 0; n < 3; ++n)
                if (pixel(capture->grab(region), 350, 225) == MARK) ++right;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, 9);
}

TEST_F(WlrootsBackend, ACompositorThatGoesAwayMakesCaptureThrow) {
    const auto capture = wlroots::open_capture_context();
    const auto region = capture->monitors().at(1);
    capture->wait_for_change(region, clock_type::now());
    capture->grab(region);
    window.reset();
    sway.reset();
    const auto start = clock_type::now();
    EXPECT_THROW(capture->wait_for_change(region, clock_type::now() + 10s), std::runtime_error);
    EXPECT_THROW(capture->grab(region), std::runtime_error);
    EXPECT_LT(clock_type::now() - start, 5s); // at once, not at the deadline
    EXPECT_THROW(wlroots::open_capture_context(), std::runtime_error);
}

TEST(WlrootsBackendTwoOutputs, ListsTheOutputsAfterTheirCombinedAreaAndGrabsAcrossThem) {
    if (!wayland_testing::sway_installed()) GTEST_SKIP() << "sway is not installed: the wlroots backend is not tested";
    wayland_testing::headless_sway sway(2);
    sway.use();
    wayland_testing::test_window window(BACKGROUND); // on the first output
    const auto capture = wlroots::open_capture_context();
    EXPECT_EQ(capture->monitors(), (std::vector<monitor_region>{
                                       {0, 0, 1920 + 1280, 1080}, {0, 0, 1920, 1080}, {1920, 0, 1280, 720}}));
    // Across the border: the window on the left, the second output's empty
    // desktop (sway's grey) on the right, black below that output.
    const captured_image across = capture->grab({1900, 700, 40, 40});
    ASSERT_EQ(across.width, 40);
    EXPECT_EQ(pixel(across, 0, 0), BACKGROUND);
    EXPECT_EQ(pixel(across, 19, 39), BACKGROUND);
    EXPECT_NE(pixel(across, 20, 0), BACKGROUND);
    EXPECT_EQ(pixel(across, 39, 39), 0u);
    EXPECT_EQ(capture->grab({1920, 0, 1280, 720}).width, 1280);
}

class WlrootsInput : public WlrootsBackend {
protected:
    std::unique_ptr<input_facility> input;

    void SetUp() override {
        WlrootsBackend::SetUp();
        if (IsSkipped()) return;
        input = wlroots::open_input_facility();
        window->wait_for_devices();
    }

    // Types `text` and gives what the window received (`expected_size`
    // bytes, the text's own size unless given).
    std::string typed(const std::string& text, std::size_t expected_size = 0) {
        window->clear();
        input->type_text(text);
        return window->wait_text(expected_size != 0 ? expected_size : text.size());
    }
};

TEST_F(WlrootsInput, PointerMovesClicksAndDrags) {
    EXPECT_EQ(input->screen_size().x, 1920);
    EXPECT_EQ(input->screen_size().y, 1080);
    const std::pair<double, double> moves[] = {{10.9, 20.2}, {0, 0}, {1919, 1079}, {960, 540}, {5000, -3}};
    const std::pair<int, int> landed[] = {{10, 20}, {0, 0}, {1919, 1079}, {960, 540}, {1919, 0}};
    for (std::size_t i = 0; i < std::size(moves); ++i) {
        window->clear();
        input->move_pointer(moves[i].first, moves[i].second);
        const auto seen = window->wait_pointer(1);
        ASSERT_FALSE(seen.empty()) << i;
        EXPECT_EQ(std::make_pair(seen.back().x, seen.back().y), landed[i]) << i;
        EXPECT_EQ(input->pointer_position().x, landed[i].first);
        EXPECT_EQ(input->pointer_position().y, landed[i].second);
    }

    window->clear();
    input->move_pointer(100, 100);
    window->wait_pointer(1);
    window->clear();
    input->click();
    input->right_click();
    input->button_down();
    input->move_pointer(150, 100);
    input->button_up();
    const auto seen = window->wait_pointer(7);
    EXPECT_EQ(seen, (std::vector<pointer_event>{{pointer_event::press, 100, 100, BTN_LEFT},
                                                {pointer_event::release, 100, 100, BTN_LEFT},
                                                {pointer_event::press, 100, 100, BTN_RIGHT},
                                                {pointer_event::release, 100, 100, BTN_RIGHT},
                                                {pointer_event::press, 100, 100, BTN_LEFT},
                                                {pointer_event::motion, 150, 100, 0},
                                                {pointer_event::release, 150, 100, BTN_LEFT}}));
    EXPECT_THROW(input->move_pointer(std::nan(""), 1), std::invalid_argument);
}

TEST_F(WlrootsInput, TypesAnyTextExactly) {
    const std::string cases[] = {
        "Hello, World! 0123456789 `~!@#$%^&*()-_=+[]{}\\|;:'\",.<>/?\n\tend",
        "Übung ü ß € çà ñ",
        "Привет, мир",
        "数学 ✓ 😀 Ωλ",
        "ü€ж😀ü€ж😀", // the same characters again, on keys bound before
    };
    for (const auto& text : cases) EXPECT_EQ(typed(text), text);
    EXPECT_EQ(typed("a\r\nb", 3), "a\nb");
}

TEST_F(WlrootsInput, TypesMoreDistinctCharactersThanThereAreSpareKeys) {
    std::string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 300; ++cp) {
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    EXPECT_EQ(typed(text), text);
}

TEST(WlrootsInputLayout, TypingDoesNotDependOnTheDesktopsLayout) {
    if (!wayland_testing::sway_installed()) GTEST_SKIP() << "sway is not installed: the wlroots backend is not tested";
    // A German desktop: y and z swapped, @ and € on other keys.
    wayland_testing::headless_sway sway(1, "input type:keyboard xkb_layout de");
    sway.use();
    wayland_testing::test_window window(BACKGROUND);
    const auto input = wlroots::open_input_facility();
    window.wait_for_devices();
    const std::string text = "yz@€äöü Zy";
    input->type_text(text);
    EXPECT_EQ(window.wait_text(text.size()), text);
    input->press_combination({"ctrl", "z"});
    const key_event last{false, XKB_KEY_Control_L};
    std::vector<key_event> keys;
    for (int i = 0; i < 100 && (keys.empty() || keys.back() != last); ++i) {
        std::this_thread::sleep_for(20ms);
        keys = window.keys();
    }
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(std::vector<key_event>(keys.end() - 4, keys.end()),
              (std::vector<key_event>{{true, XKB_KEY_Control_L}, {true, XKB_KEY_z}, {false, XKB_KEY_z}, last}));
}

TEST_F(WlrootsInput, InvalidTextTypesNothing) {
    for (const std::string bad : {"ab\xff", "ab\xc3", "\xed\xa0\x80", "a\x01"})
        EXPECT_THROW(input->type_text(bad), std::invalid_argument);
    EXPECT_EQ(typed("x"), "x");
}

TEST_F(WlrootsInput, NamedKeysPressTheirKeysyms) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"enter", XKB_KEY_Return},     {"\n", XKB_KEY_Return},          {"\t", XKB_KEY_Tab},
        {" ", XKB_KEY_space},          {"esc", XKB_KEY_Escape},         {"back", XKB_KEY_BackSpace},
        {"pgdn", XKB_KEY_Page_Down},   {"ctrlright", XKB_KEY_Control_R}, {"command", XKB_KEY_Super_L},
        {"f5", XKB_KEY_F5},            {"f24", XKB_KEY_F24},            {"num5", XKB_KEY_KP_5},
        {"multiply", XKB_KEY_KP_Multiply}, {"volumeup", XKB_KEY_XF86AudioRaiseVolume},
        {"browserhome", XKB_KEY_XF86HomePage}, {"yen", XKB_KEY_yen},   {"a", XKB_KEY_a},
        {"Cyrillic_zhe", XKB_KEY_Cyrillic_zhe}, {"KP_Enter", XKB_KEY_KP_Enter},
    };
    for (const auto& [name, keysym] : cases) {
        SCOPED_TRACE(name);
        window->clear();
        input->press_key(name);
        EXPECT_EQ(window->wait_keys(2), (std::vector<key_event>{{true, keysym}, {false, keysym}}));
    }
    // An uppercase letter is its letter key with Shift.
    window->clear();
    input->press_key("A");
    EXPECT_EQ(window->wait_keys(4), (std::vector<key_event>{{true, XKB_KEY_Shift_L}, {true, XKB_KEY_a},
                                                            {false, XKB_KEY_a}, {false, XKB_KEY_Shift_L}}));
    EXPECT_EQ(window->wait_text(1), "A");
}

TEST_F(WlrootsInput, CombinationPressesInOrderAndReleasesInReverse) {
    input->press_combination({"ctrl", "shift", "t"});
    EXPECT_EQ(window->wait_keys(6),
              (std::vector<key_event>{{true, XKB_KEY_Control_L}, {true, XKB_KEY_Shift_L}, {true, XKB_KEY_t},
                                      {false, XKB_KEY_t}, {false, XKB_KEY_Shift_L}, {false, XKB_KEY_Control_L}}));
    EXPECT_EQ(window->wait_text(0), ""); // Ctrl+Shift+T is no text
}

TEST_F(WlrootsInput, UnknownNamesSendNothingAndNamesWithoutAKeyDoNothing) {
    EXPECT_THROW(input->press_key("nosuchkey"), std::invalid_argument);
    EXPECT_THROW(input->press_key("Enter"), std::invalid_argument); // names are lower case
    EXPECT_THROW(input->press_key(""), std::invalid_argument);
    EXPECT_THROW(input->press_combination({"ctrl", "shift", "nosuchkey"}), std::invalid_argument);
    input->press_key("fn");
    input->press_combination({"launchapp1", "b"});
    EXPECT_EQ(window->wait_keys(2), (std::vector<key_event>{{true, XKB_KEY_b}, {false, XKB_KEY_b}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(window->keys().size(), 2u);
}

TEST_F(WlrootsInput, ReleaseAllLetsGoOfTheButtonAndEndsInput) {
    input->move_pointer(100, 100);
    input->button_down();
    const pointer_event pressed{pointer_event::press, 100, 100, BTN_LEFT};
    auto last_is_press = [&] {
        const auto seen = window->pointer();
        return !seen.empty() && seen.back() == pressed;
    };
    for (int i = 0; i < 100 && !last_is_press(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(last_is_press());
    window->clear();
    input->release_all();
    // Waited for: the window has the release by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(window->pointer(), (std::vector<pointer_event>{{pointer_event::release, 100, 100, BTN_LEFT}}));
    EXPECT_THROW(input->click(), std::runtime_error);
    EXPECT_THROW(input->type_text("a"), std::runtime_error);
    EXPECT_THROW(input->press_key("a"), std::runtime_error);
    input->release_all();
}

TEST_F(WlrootsInput, ConcurrentCallersEachGetTheirCharacters) {
    const std::string a = "aaaa数数数数✓✓✓✓", b = "bbbb学学学学😀😀😀😀";
    std::thread mover([&] {
        for (int i = 0; i < 200; ++i) input->move_pointer(i, i);
    });
    std::thread first([&] { input->type_text(a); });
    std::thread second([&] { input->type_text(b); });
    first.join();
    second.join();
    mover.join();
    const std::string got = window->wait_text(a.size() + b.size());
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto pos = got.find(needle); pos != std::string::npos; pos = got.find(needle, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(got.size(), a.size() + b.size());
    for (const std::string c : {"a", "b", "数", "学", "✓", "😀"}) EXPECT_EQ(count(c), 4u) << c;
}

TEST_F(WlrootsInput, ACompositorThatGoesAwayMakesEveryCallThrow) {
    window.reset();
    sway.reset();
    int thrown = 0;
    for (int round = 0; round < 2; ++round) {
        try { input->move_pointer(1, 1); } catch (const std::runtime_error&) { ++thrown; }
        try { input->type_text("abc"); } catch (const std::runtime_error&) { ++thrown; }
        try { input->press_combination({"ctrl", "c"}); } catch (const std::runtime_error&) { ++thrown; }
    }
    input->release_all(); // never throws
    EXPECT_GE(thrown, 5);
}

} // namespace
} // namespace quillmere
