// Keyboard actions sent over HTTP to the real host on a LAN-like address, from
// the teacher's approved tablet, read back from a focused window that records
// what it receives.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/x11_input/x11_test_support.h"

namespace quillmere::e2e {
namespace {

using x11_testing::key_event;

class KeyboardE2E : public ::testing::Test, protected board_with_tablet {
protected:
    // The recorder is built from the display of the board_with_tablet base, which C++ constructs
    // before this member, so the display already exists here.
    x11_testing::event_recorder window{display.name()};

    // Each test stops at once unless the tablet's approval came back as an empty text.
    void SetUp() override { ASSERT_EQ(approval, ""); }

    // JSON is the default type; only the refusal test sends other types, to check that they are
    // refused.
    http_response act(const std::string& body, const std::string& type = "application/json") {
        return http_post("/keyboard-action", type, body);
    }
    // Spaces are stripped before comparing, so a reply such as {"status": "success"} still
    // matches; 200 expects success and any other status expects error.
    void expect_status(const http_response& r, int status) {
        EXPECT_EQ(r.status, status);
        const std::string compact = [&] {
            std::string c;
            for (char ch : r.body) if (ch != ' ') c += ch;
            return c;
        }();
        EXPECT_EQ(compact, status == 200 ? R"({"status":"success"})" : R"({"status":"error"})");
    }
};

TEST_F(KeyboardE2E, TypesTextOnUsAndGermanLayouts) {
    const std::string text = "Hello, World! ~@#$%^&*()_+{}|:\"<>?\nÜbung ü ß € 数学 ✓";
    // The raw string repeats the text above with JSON escapes, \" and \n, which decode to the same
    // characters.
    expect_status(act(R"({"text":"Hello, World! ~@#$%^&*()_+{}|:\"<>?\nÜbung ü ß € 数学 ✓"})"), 200);
    // wait_text is given the UTF-8 byte count of the text, not its character count.
    EXPECT_EQ(window.wait_text(text.size()), text);
    window.clear();
    // The same kind of request must still type the right characters after the layout changes under
    // the host.
    x11_testing::set_layout(display.name(), "de");
    expect_status(act(R"({"text":"zy@€ äöü ✓"})"), 200);
    EXPECT_EQ(window.wait_text(std::string("zy@€ äöü ✓").size()), "zy@€ äöü ✓");
}

TEST_F(KeyboardE2E, KeysCombinationsAndTheFirstSetMember) {
    // The text is empty, so the key is used and the hotkeys are ignored: only Return goes down and
    // up.
    expect_status(act(R"({"text":"","key":"enter","hotkeys":["ctrl","c"]})"), 200);
    EXPECT_EQ(window.wait_keys(2), (std::vector<key_event>{{true, XK_Return}, {false, XK_Return}}));
    window.clear();
    // Null text and a false key count as unset, so the hotkeys act: pressed in order and released
    // in reverse.
    expect_status(act(R"({"text":null,"key":false,"hotkeys":["ctrl","shift","t"]})"), 200);
    EXPECT_EQ(window.wait_keys(6),
              (std::vector<key_event>{{true, XK_Control_L}, {true, XK_Shift_L}, {true, XK_t},
                                      {false, XK_t}, {false, XK_Shift_L}, {false, XK_Control_L}}));
    window.clear();
    // "0" is a non-empty text, so it wins over the key and no Return is typed.
    expect_status(act(R"({"text":"0","key":"enter"})"), 200);
    EXPECT_EQ(window.wait_text(1), "0");
}

TEST_F(KeyboardE2E, ErrorsAreAnswered400WithNothingTyped) {
    // The refused cases are an unknown key, an unknown hotkey, wrongly typed fields, a JSON array,
    // text that is not JSON, an empty body, and valid JSON sent under a type other than
    // application/json.
    const std::pair<std::string, std::string> refused[] = {
        {"application/json", R"({"key":"nosuchkey"})"},
        {"application/json", R"({"hotkeys":["ctrl","nosuchkey"]})"},
        {"application/json", R"({"hotkeys":true})"},
        {"application/json", R"({"text":5})"},
        {"application/json", R"(["text"])"},
        {"application/json", "not json"},
        {"application/json", ""},
        {"text/plain", R"({"text":"typed anyway"})"},
        {"application/x-www-form-urlencoded", R"({"text":"typed anyway"})"},
    };
    for (const auto& [type, body] : refused) {
        SCOPED_TRACE(type + " " + body);
        expect_status(act(body, type), 400);
    }
    // An empty object and an empty hotkey list are accepted but type nothing.
    expect_status(act(R"({})"), 200);
    expect_status(act(R"({"hotkeys":[]})"), 200);
    expect_status(act(R"({"key":"z"})"), 200);
    // Only the last request typed anything.
    EXPECT_EQ(window.wait_keys(2), (std::vector<key_event>{{true, XK_z}, {false, XK_z}}));
    // z is typed once, and nothing from the earlier requests reached the window.
    EXPECT_EQ(window.text(), "z");
}

} // namespace
} // namespace quillmere::e2e
