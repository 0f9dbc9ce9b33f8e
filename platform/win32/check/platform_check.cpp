// The Windows platform files on a real (or wine's) desktop: a window of a
// known colour read back through GDI capture, pointer moves read back from
// the cursor, the key vocabulary, the home folder, address literals and the
// staged files that uploads are written through.
#include "platform/capture.h"
#include "platform/files.h"
#include "platform/input.h"
#include "platform/launch.h"
#include "platform/net.h"
#include "platform/staged_file.h"
#include "tests/support/address_literal_cases.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// Lets a window's queue run for a while so it is mapped and painted.
void pump_messages(std::chrono::milliseconds how_long) {
    auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A top-most borderless window filled with one colour, destroyed at the end.
class colour_window {
public:
    colour_window(int x, int y, int width, int height, COLORREF colour)
        : brush_(CreateSolidBrush(colour)), class_name_(L"quillmere_colour_" + std::to_wstring(++count_)) {
        // A class of its own: the class carries the background brush.
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hbrBackground = brush_;
        window_class.lpszClassName = class_name_.c_str();
        RegisterClassW(&window_class);
        window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, class_name_.c_str(), L"", WS_POPUP, x, y,
                                  width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (window_ == nullptr) throw std::runtime_error("cannot make the test window");
        ShowWindow(window_, SW_SHOWNOACTIVATE);
        UpdateWindow(window_);
        pump_messages(std::chrono::milliseconds(1500));
    }
    ~colour_window() {
        DestroyWindow(window_);
        UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
        DeleteObject(brush_);
    }

private:
    static inline int count_ = 0;
    HBRUSH brush_;
    std::wstring class_name_;
    HWND window_ = nullptr;
};

TEST(Win32Capture, MonitorListStartsWithTheWholeDesktopThenThePrimary) {
    auto capture = open_capture_context();
    auto monitors = capture->monitors();
    ASSERT_GE(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (monitor_region{0, 0, GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}));
    EXPECT_EQ(monitors[1].width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(monitors[1].height, GetSystemMetrics(SM_CYSCREEN));
}

void expect_colour(const captured_image& image, int x, int y, COLORREF colour) {
    const std::uint8_t* p = image.pixels + y * image.stride + x * 4;
    EXPECT_EQ(p[0], GetBValue(colour)) << "blue at " << x << "," << y;
    EXPECT_EQ(p[1], GetGValue(colour)) << "green at " << x << "," << y;
    EXPECT_EQ(p[2], GetRValue(colour)) << "red at " << x << "," << y;
}

TEST(Win32Capture, GrabsWindowsOfKnownColoursAsBlueGreenRedTopRowFirst) {
    constexpr COLORREF TOP = RGB(0x20, 0x80, 0xC0);
    constexpr COLORREF BOTTOM = RGB(0xE0, 0x30, 0x10);
    auto capture = open_capture_context();
    // Two windows, one above the other: the top one covers rows 30 to 89 of
    // the desktop, the bottom one rows 90 to 149.
    colour_window top(40, 30, 160, 60, TOP);
    colour_window bottom(40, 90, 160, 60, BOTTOM);
    // Twice, so the second grab reuses the bitmap of the first.
    for (int round = 0; round < 2; ++round) {
        captured_image image = capture->grab({60, 50, 64, 80});
        ASSERT_EQ(image.width, 64);
        ASSERT_EQ(image.height, 80);
        ASSERT_EQ(image.stride, 64 * 4);
        for (int x : {0, 63}) {
            expect_colour(image, x, 0, TOP);
            expect_colour(image, x, 39, TOP);
            expect_colour(image, x, 40, BOTTOM);
            expect_colour(image, x, 79, BOTTOM);
        }
    }
    // A region of another size and place gets a bitmap of its own size.
    captured_image small = capture->grab({70, 95, 8, 4});
    EXPECT_EQ(small.width, 8);
    EXPECT_EQ(small.stride, 32);
    expect_colour(small, 0, 0, BOTTOM);
    expect_colour(small, 7, 3, BOTTOM);
}

TEST(Win32Capture, RegionsOffTheDesktopThrow) {
    auto capture = open_capture_context();
    auto desk = capture->monitors()[0];
    for (monitor_region bad : {monitor_region{-1, 0, 10, 10}, monitor_region{0, 0, desk.width + 1, 10},
                               monitor_region{desk.width - 5, 0, 10, 10}, monitor_region{0, 0, 0, 10}})
        EXPECT_THROW(capture->grab(bad), std::runtime_error) << bad.x << "," << bad.y << " " << bad.width;
}

TEST(Win32Input, PointerMovesLandOnTheWholePixel) {
    auto input = open_input_facility();
    screen_point size = input->screen_size();
    ASSERT_GT(size.x, 100);
    struct move {
        double x, y;
        int want_x, want_y;
    };
    for (move m : {move{10, 20, 10, 20}, move{123.7, 45.2, 123, 45}, move{0, 0, 0, 0},
                   move{double(size.x - 1), double(size.y - 1), size.x - 1, size.y - 1},
                   move{size.x + 50.0, -7.0, size.x - 1, 0}}) {
        input->move_pointer(m.x, m.y);
        screen_point at{-1, -1};
        // The cursor follows the synthesized input asynchronously.
        for (int tries = 0; tries < 50; ++tries) {
            at = input->pointer_position();
            if (at.x == m.want_x && at.y == m.want_y) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(at.x, m.want_x) << m.x << "," << m.y;
        EXPECT_EQ(at.y, m.want_y) << m.x << "," << m.y;
    }
}

TEST(Win32Input, UnknownKeyNamesAndBadTextThrowBeforeAnythingIsSent) {
    auto input = open_input_facility();
    for (const char* name : {"nosuchkey", "f25", "f0", "Enter", "", "ctrl+c"})
        EXPECT_THROW(input->press_key(name), std::runtime_error) << name;
    EXPECT_THROW(input->press_combination({"ctrl", "nosuchkey"}), std::runtime_error);
    EXPECT_THROW(input->type_text("ab\xC3"), std::runtime_error);
    EXPECT_THROW(input->type_text(std::string("ab\0c", 4)), std::runtime_error);
    EXPECT_THROW(input->type_text("ab\x07"), std::runtime_error);
    // Names of the vocabulary, aliases, characters and names with no key.
    for (const char* name : {"f24", "pgdown", "medianext", "fn", "yen", "A", "~", "\n"})
        EXPECT_NO_THROW(input->press_key(name)) << name;
}

// A focused single-line edit control, to type into.
class edit_window {
public:
    edit_window() {
        window_ = CreateWindowExW(WS_EX_TOPMOST, L"EDIT", L"", WS_POPUP | WS_BORDER | WS_VISIBLE | ES_AUTOHSCROLL, 300,
                                  300, 400, 40, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (window_ == nullptr) throw std::runtime_error("cannot make the edit control");
        pump_messages(std::chrono::milliseconds(500));
        SetForegroundWindow(window_);
        SetFocus(window_);
        pump_messages(std::chrono::milliseconds(500));
    }
    ~edit_window() { DestroyWindow(window_); }

    std::wstring text() {
        pump_messages(std::chrono::milliseconds(500));
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window_)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(window_, text.data(), static_cast<int>(text.size()))));
        return text;
    }

private:
    HWND window_ = nullptr;
};

TEST(Win32Input, TypesAsciiAndOtherScriptsIntoAFocusedEditControl) {
    auto input = open_input_facility();
    edit_window edit;
    // Latin, a character outside Latin-1, one outside the Basic Multilingual
    // Plane (a surrogate pair), Cyrillic.
    input->type_text("Quill \xC3\xBC\xE2\x82\xAC \xF0\x9F\x98\x80 \xD0\xB6");
    EXPECT_EQ(edit.text(), L"Quill \u00FC\u20AC \U0001F600 \u0436");
    // A named character with Shift; then Shift+Left (an extended key)
    // selects the last two characters, which typing replaces.
    input->press_key("A");
    EXPECT_EQ(edit.text(), L"Quill \u00FC\u20AC \U0001F600 \u0436A");
    input->press_combination({"shift", "left"});
    input->press_combination({"shift", "left"});
    input->type_text("z");
    EXPECT_EQ(edit.text(), L"Quill \u00FC\u20AC \U0001F600 z");
    // Backspace within a text is the key; a text with a bad character types
    // nothing of it.
    input->type_text("y\x08x");
    EXPECT_THROW(input->type_text("ab\x01"), std::runtime_error);
    EXPECT_EQ(edit.text(), L"Quill \u00FC\u20AC \U0001F600 zx");
}

TEST(Win32Launch, OpeningAFileThatIsNotThereThrows) {
    EXPECT_THROW(open_file(home_directory() / "no such file 9f3c.txt"), std::runtime_error);
}

// The shell's open action runs programs and opens files as readily as it
// opens pages: an address that names a path is not handed to it, so a
// tablet's page cannot start a program, one it uploaded included.
TEST(Win32Launch, AnAddressThatIsAPathIsNotRun) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "quillmere open_url check";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "cwd");
    const std::filesystem::path mark = folder / "ran.txt";
    {
        std::ofstream script(folder / "mark.bat");
        script << "@echo ran> \"" << mark.string() << "\"\r\n";
    }
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW((folder / "cwd").c_str()));
    // Read as paths from folder\cwd, these name a file outside it (most of them
    // folder\mark.bat), some only once percent-decoded.
    const char* const pages[] = {
        "http\\..\\..\\mark.bat",       "https/../../mark.bat",           "http://../../mark.bat",
        "http:\\..\\..\\mark.bat",      "HTTPS://x/../../../mark.bat",    "http://x/?y/../../../../mark.bat",
        "http://%2e%2E/%2e%2e/mark.bat", "http://..%2F..%5cmark.bat",      "http://... /../../mark.bat",
    };
    std::vector<std::string> handed_on;
    for (const char* page : pages)
        if (open_url(page)) handed_on.push_back(page);
    SetCurrentDirectoryW(previous);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(handed_on, std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(mark));
    std::filesystem::remove_all(folder);
}

// Winsock's own reading differs from the POSIX one (zones, shortened forms),
// so the Windows files read these texts themselves; they must agree with
// Linux on every case.
TEST(Win32Net, ReadsAddressLiteralsAsLinuxDoes) {
    for (const auto& c : test_support::IPV4_LITERAL_CASES)
        EXPECT_EQ(parse_ipv4_address(c.text), c.value) << "\"" << c.text << "\"";
    for (const auto& c : test_support::IPV6_LITERAL_CASES) EXPECT_EQ(is_ipv6_address(c.text), c.is_address) << c.text;
}

// A folder of its own under the profile, removed with what is left in it.
class Win32StagedFile : public testing::Test {
protected:
    void SetUp() override {
        folder_ = home_directory() / ("qm staged \u2713 " + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    static std::string content_of(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path folder_;
};

TEST_F(Win32StagedFile, ReplacesTheFinalNameWholeAndShownWhileACleanUpLeavesItAlone) {
    const auto temp = folder_ / ".quillmere-upload-a.part";
    const auto final = folder_ / "lesson \u2713.pdf";
    std::ofstream(final) << "old";
    staged_file file;
    std::error_code error;
    ASSERT_EQ(file.create(temp, error), staged_file::creation::created) << error.message();
    ASSERT_TRUE(file.hold());
    staged_file second;
    EXPECT_EQ(second.create(temp, error), staged_file::creation::name_taken);
    file.write("new ", 4);
    file.write("content", 7);
    file.flush_to_disk();
    EXPECT_NE(GetFileAttributesW(temp.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u); // hidden while written
    remove_if_abandoned(temp);  // its writer holds it
    ASSERT_TRUE(std::filesystem::exists(temp));
    file.replace(temp, final);
    EXPECT_FALSE(file);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(content_of(final), "new content");
    EXPECT_EQ(GetFileAttributesW(final.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(Win32StagedFile, AnAbandonedFileIsRemovedAndOneRemovedWhileOpenIsGoneWhenClosed) {
    const auto abandoned = folder_ / ".quillmere-upload-b.part";
    const auto removed = folder_ / ".quillmere-upload-c.part";
    std::error_code error;
    {
        staged_file file;
        ASSERT_EQ(file.create(abandoned, error), staged_file::creation::created);
        file.write("partial", 7);
        remove_if_abandoned(abandoned); // held: left alone, also once the writer lets go
    } // its writer ends without finishing
    ASSERT_TRUE(std::filesystem::exists(abandoned));
    EXPECT_EQ(content_of(abandoned), "partial");
    remove_if_abandoned(abandoned);
    EXPECT_FALSE(std::filesystem::exists(abandoned));

    staged_file file;
    ASSERT_EQ(file.create(removed, error), staged_file::creation::created);
    remove_staged_file(removed); // as a stop does, while the upload is open
    file.close();
    EXPECT_FALSE(std::filesystem::exists(removed));
    staged_file again;
    EXPECT_EQ(again.create(removed, error), staged_file::creation::created) << error.message();
}

TEST(Win32Files, HomeIsTheProfileFolder) {
    auto home = home_directory();
    EXPECT_FALSE(home.empty());
    EXPECT_TRUE(std::filesystem::is_directory(home)) << home.string();
}

} // namespace
} // namespace quillmere
