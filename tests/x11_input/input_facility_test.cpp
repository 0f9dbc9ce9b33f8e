// The X11 input facility against a private Xvfb, read back by a window that
// records the events it receives.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "platform/input.h"
#include "tests/support/xvfb.h"
#include "tests/x11_input/x11_test_support.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using x11_testing::event_recorder;
using x11_testing::key_event;
using test_support::xvfb;

class InputFacility : public ::testing::Test {
protected:
    xvfb server;
    std::unique_ptr<event_recorder> window;
    std::unique_ptr<input_facility> input;

    void SetUp() override {
        ::setenv("DISPLAY", server.name().c_str(), 1);
        window = std::make_unique<event_recorder>(server.name());
        input = open_input_facility();
    }

    // Waits until the keymap is `expected` again (bindings are given back a
    // moment after the call that made them).
    bool keymap_back_to(const std::vector<unsigned long>& expected) {
        for (int i = 0; i < 100; ++i) {
            if (x11_testing::keyboard_mapping(server.name()) == expected) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Types `text` and gives what the window received.
    std::string typed(const std::string& text) {
        window->clear();
        input->type_text(text);
        return window->wait_text(text.size());
    }
};

const std::string MIXED = "Hello, World! 0123456789 `~!@#$%^&*()-_=+[]{}\\|;:'\",.<>/?\n"
                          "Übung ü ß € 数学 ✓\tçà ñ Ωλ ж 😀 end";

TEST_F(InputFacility, TypesTextExactlyOnUsLayout) {
    EXPECT_EQ(typed(MIXED), MIXED);
}

TEST_F(InputFacility, TypesTextExactlyOnGermanLayout) {
    x11_testing::set_layout(server.name(), "de");
    EXPECT_EQ(typed(MIXED), MIXED);
    // Keys that differ from US: y and z swapped, @ and € on the third level.
    EXPECT_EQ(typed("yz@€äöü"), "yz@€äöü");
}

TEST_F(InputFacility, FollowsALayoutChangeWhileOpen) {
    EXPECT_EQ(typed("zy@"), "zy@");
    x11_testing::set_layout(server.name(), "de");
    EXPECT_EQ(typed("zy@ß"), "zy@ß");
}

TEST_F(InputFacility, RestoresTheKeymapAfterCharactersItHadToBind) {
    const auto before = x11_testing::keyboard_mapping(server.name());
    EXPECT_EQ(typed("数学 ✓ 😀"), "数学 ✓ 😀");
    EXPECT_NE(x11_testing::keyboard_mapping(server.name()), before); // still bound right after the call
    EXPECT_EQ(typed("✓数"), "✓数");                                  // and reused by the next one
    EXPECT_TRUE(keymap_back_to(before));
    // A facility that goes gives its bindings back at once.
    EXPECT_EQ(typed("Ωλ"), "Ωλ");
    input.reset();
    EXPECT_EQ(x11_testing::keyboard_mapping(server.name()), before);
}

TEST_F(InputFacility, ManyDistinctUnmappedCharactersReuseSpareKeycodes) {
    std::string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 300; ++cp) { // more than there are spare keycodes
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    const auto before = x11_testing::keyboard_mapping(server.name());
    EXPECT_EQ(typed(text), text);
    EXPECT_TRUE(keymap_back_to(before));
}

TEST_F(InputFacility, InvalidUtf8TypesNothing) {
    for (const std::string bad : {"ab\xff", "ab\xc3", "\xed\xa0\x80", "a\x01"}) {
        EXPECT_THROW(input->type_text(bad), std::invalid_argument);
    }
    input->type_text("x");
    EXPECT_EQ(window->wait_text(1), "x");
}

TEST_F(InputFacility, NamedKeysPressTheirKeysyms) {
    const std::pair<std::string, unsigned long> cases[] = {
        {"enter", XK_Return},        {"return", XK_Return},          {"\n", XK_Return},
        {"\r", XK_Return},           {"\t", XK_Tab},                 {" ", XK_space},
        {"esc", XK_Escape},          {"backspace", XK_BackSpace},    {"back", XK_BackSpace},
        {"pgdn", XK_Page_Down},      {"next", XK_Page_Down},         {"prior", XK_Page_Up},
        {"ctrlright", XK_Control_R}, {"command", XK_Super_L},        {"windows", XK_Super_L},
        {"menu", XK_Menu},           {"f5", XK_F5},                  {"f24", XK_F24},
        {"num5", XK_KP_5},           {"multiply", XK_KP_Multiply},   {"volumeup", XF86XK_AudioRaiseVolume},
        {"mute", XF86XK_AudioMute},  {"browserhome", XF86XK_HomePage}, {"yen", XK_yen},
        {"a", XK_a},                 {"Cyrillic_zhe", XK_Cyrillic_zhe}, {"KP_Enter", XK_KP_Enter},
    };
    for (const auto& [name, keysym] : cases) {
        SCOPED_TRACE(name);
        window->clear();
        input->press_key(name);
        const auto keys = window->wait_keys(2);
        EXPECT_EQ(keys, (std::vector<key_event>{{true, keysym}, {false, keysym}}));
    }
}

TEST_F(InputFacility, AnUppercaseLetterIsTypedWithShift) {
    input->press_key("A");
    EXPECT_EQ(window->wait_text(1), "A");
    EXPECT_EQ(window->wait_keys(4), (std::vector<key_event>{{true, XK_Shift_L}, {true, XK_a}, {false, XK_a},
                                                            {false, XK_Shift_L}}));
}

TEST_F(InputFacility, CombinationPressesInOrderAndReleasesInReverse) {
    input->press_combination({"ctrl", "shift", "t"});
    EXPECT_EQ(window->wait_keys(6),
              (std::vector<key_event>{{true, XK_Control_L}, {true, XK_Shift_L}, {true, XK_t},
                                      {false, XK_t}, {false, XK_Shift_L}, {false, XK_Control_L}}));
    window->clear();
    input->press_combination({"alt", "tab"});
    EXPECT_EQ(window->wait_keys(4), (std::vector<key_event>{{true, XK_Alt_L}, {true, XK_Tab}, {false, XK_Tab},
                                                            {false, XK_Alt_L}}));
}

TEST_F(InputFacility, NamesWithoutAKeyDoNothing) {
    input->press_key("fn");
    input->press_combination({"launchapp1", "a"});
    EXPECT_EQ(window->wait_keys(2), (std::vector<key_event>{{true, XK_a}, {false, XK_a}}));
}

TEST_F(InputFacility, UnknownNameThrowsBeforeAnythingIsPressed) {
    EXPECT_THROW(input->press_key("nosuchkey"), std::invalid_argument);
    EXPECT_THROW(input->press_key("Enter"), std::invalid_argument); // names are lower case
    EXPECT_THROW(input->press_key(""), std::invalid_argument);
    EXPECT_THROW(input->press_combination({"ctrl", "shift", "nosuchkey"}), std::invalid_argument);
    input->press_key("b");
    EXPECT_EQ(window->wait_keys(2), (std::vector<key_event>{{true, XK_b}, {false, XK_b}}));
}

TEST_F(InputFacility, PointerMovesClicksAndDrags) {
    EXPECT_EQ(input->screen_size().x, 800);
    EXPECT_EQ(input->screen_size().y, 600);
    input->move_pointer(10.9, 20.2); // fractions are rounded down
    EXPECT_EQ(x11_testing::pointer_at(server.name()), std::make_pair(10, 20));
    EXPECT_EQ(input->pointer_position().x, 10);
    EXPECT_EQ(input->pointer_position().y, 20);
    input->move_pointer(799, 599); // the far corner: no fail-safe
    EXPECT_EQ(x11_testing::pointer_at(server.name()), std::make_pair(799, 599));

    input->move_pointer(100, 100);
    window->clear();
    input->click();
    input->right_click();
    input->button_down();
    input->move_pointer(150, 100);
    input->button_up();
    std::vector<std::string> seen; // presses and releases, with motions while the left button is down
    for (int i = 0; i < 100 && (seen.empty() || seen.back().rfind("release 1 at 150", 0) != 0); ++i) {
        std::this_thread::sleep_for(20ms);
        seen.clear();
        for (const auto& e : window->buttons()) {
        if (e.type == 1) seen.push_back("press " + std::to_string(e.button) + " at " + std::to_string(e.x));
        if (e.type == 2) seen.push_back("release " + std::to_string(e.button) + " at " + std::to_string(e.x));
        if (e.type == 3 && e.button1_down) seen.push_back("drag to " + std::to_string(e.x));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"press 1 at 100", "release 1 at 100", "press 3 at 100",
                                              "release 3 at 100", "press 1 at 100", "drag to 150",
                                              "release 1 at 150"}));
    EXPECT_THROW(input->move_pointer(std::nan(""), 1), std::invalid_argument);
}

TEST_F(InputFacility, ConcurrentCallersEachGetTheirCharacters) {
    const std::string a = "aaaa数数数数✓✓✓✓", b = "bbbb学学学学😀😀😀😀";
    std::thread mover([&] {
        for (int i = 0; i < 200; ++i) input->move_pointer(i, i);
    });
    std::thread first([&] { input->type_text(a); });
    std::thread second([&] { input->type_text(b); });
    first.join();
    second.join();
    mover.join();
    std::string got = window->wait_text(a.size() + b.size());
    // Interleaved in no fixed order, but every character arrives once.
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto pos = got.find(needle); pos != std::string::npos; pos = got.find(needle, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(got.size(), a.size() + b.size());
    for (const std::string c : {"a", "b", "数", "学", "✓", "😀"}) EXPECT_EQ(count(c), 4u) << c;
}

TEST_F(InputFacility, ADisplayThatGoesAwayMakesEveryCallThrow) {
    window.reset();
    server.kill_server();
    // Each call must fail promptly: never hang, never end the process.
    auto outcome = std::async(std::launch::async, [&] {
        int thrown = 0;
        for (int round = 0; round < 2; ++round) {
            try { input->move_pointer(1, 1); } catch (const std::runtime_error&) { ++thrown; }
            try { input->click(); } catch (const std::runtime_error&) { ++thrown; }
            try { input->type_text("abc"); } catch (const std::runtime_error&) { ++thrown; }
            try { input->press_combination({"ctrl", "c"}); } catch (const std::runtime_error&) { ++thrown; }
            try { input->pointer_position(); } catch (const std::runtime_error&) { ++thrown; }
            try { input->screen_size(); } catch (const std::runtime_error&) { ++thrown; }
        }
        return thrown;
    });
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "a call hung on a lost display";
    // The first call may still succeed in writing before the loss is noticed.
    EXPECT_GE(outcome.get(), 10);
}

} // namespace
} // namespace quillmere
