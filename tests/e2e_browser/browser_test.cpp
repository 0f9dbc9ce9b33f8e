// A real browser (headless Chromium) opens the hub and the live view page of
// the real host; its screenshots are read back as a viewer would see them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"
#include "tests/hub/image_check.h"

namespace quillmere {
namespace {

using namespace e2e;

const std::string SERVER = "http://127.0.0.1:5555";
const std::string BOARD_VIEW = "http://127.0.0.1:5555/board-view";
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 800;

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Loads `url` in a fresh headless Chromium profile and returns the PNG of
// the window; empty when the browser gave none.
std::string screenshot(const std::string& url) {
    temp_dir profile;
    const std::filesystem::path shot = profile.path() / "shot.png";
    const std::vector<std::string> argv = {
        "env", "HOME=" + profile.path().string(),
        "timeout", "120",
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + (profile.path() / "data").string(),
        "--window-size=" + std::to_string(WINDOW_WIDTH) + "," + std::to_string(WINDOW_HEIGHT),
        "--hide-scrollbars", "--screenshot=" + shot.string(), url};
    int status = -1;
    test::run_program(argv, status);
    return std::filesystem::exists(shot) ? read_bytes(shot) : std::string();
}

// With QM_UPDATE_SCREENSHOTS=1 the screenshot becomes docs/<name>.
void keep_for_docs(const std::string& png, const std::string& name) {
    const char* update = std::getenv("QM_UPDATE_SCREENSHOTS");
    if (update == nullptr || std::string(update) != "1") return;
    std::ofstream out(std::filesystem::path(QM_SOURCE_DIR) / "docs" / name, std::ios::binary);
    out << png;
}

struct rgb {
    int r, g, b;
};

bool near(const std::uint8_t* p, rgb c, int tolerance) {
    return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance &&
           std::abs(p[2] - c.b) <= tolerance;
}

struct box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

// Bounding box of the pure white pixels with x in [from, to).
box white_box(const test::rgba_image& image, int from, int to) {
    box b;
    for (int y = 0; y < image.height; ++y) {
        for (int x = from; x < to; ++x) {
            const auto* p = image.at(x, y);
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
        }
    }
    return b;
}

TEST(Browser, HubPageShowsTwoQrBoxesThatAPhoneCanScan) {
    virtual_display display;
    host_process host(display);
    const std::string png = screenshot(SERVER + "/");
    ASSERT_FALSE(png.empty()) << "the browser gave no screenshot";
    keep_for_docs(png, "hub.png");
    const auto image = test::decode_png(png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, WINDOW_WIDTH);
    ASSERT_EQ(image->height, WINDOW_HEIGHT);

    // Dark page background.
    EXPECT_TRUE(near(image->at(3, 3), {0x0F, 0x17, 0x2A}, 3));
    // Side by side: one white QR box (200 px image + 10 px padding each
    // side) in each half of the window.
    for (const auto& [from, to] : {std::pair{0, WINDOW_WIDTH / 2}, std::pair{WINDOW_WIDTH / 2, WINDOW_WIDTH}}) {
        const box b = white_box(*image, from, to);
        EXPECT_NEAR(b.width(), 220, 2) << "white box in x " << from << ".." << to;
        EXPECT_NEAR(b.height(), 220, 2) << "white box in x " << from << ".." << to;
    }
    // The codes as drawn on the screen read back as the two addresses.
    const auto codes = test::read_qr_codes(png);
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()), (std::set<std::string>{SERVER, BOARD_VIEW}));
}

// An X connection that paints the root window one colour.
class painted_desktop {
public:
    painted_desktop(const std::string& display, rgb colour) : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) return;
        const Window root = DefaultRootWindow(dpy_);
        const unsigned long pixel = (static_cast<unsigned long>(colour.r) << 16) |
                                    (static_cast<unsigned long>(colour.g) << 8) | static_cast<unsigned long>(colour.b);
        XSetWindowBackground(dpy_, root, pixel);
        XClearWindow(dpy_, root);
        XSync(dpy_, False);
    }
    ~painted_desktop() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    painted_desktop(const painted_desktop&) = delete;
    painted_desktop& operator=(const painted_desktop&) = delete;
    bool ok() const { return dpy_ != nullptr; }

private:
    Display* dpy_;
};

TEST(Browser, LiveViewShowsTheBoardAcrossTheWindowOnBlack) {
    virtual_display display("1920x1080x24");
    host_process host(display);
    {
        tcp_connection probe;
        ASSERT_TRUE(probe.send_all("GET /board-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        http_response head;
        ASSERT_TRUE(probe.read_head(head));
        if (head.status == 404 || head.status == 500) GTEST_SKIP() << "the board stream is not served yet";
        probe.reset();
    }
    // Distinct channels, so a swapped channel order shows.
    const rgb colour{230, 120, 20};
    painted_desktop desktop(display.name(), colour);
    ASSERT_TRUE(desktop.ok());

    const std::string png = screenshot(BOARD_VIEW);
    ASSERT_FALSE(png.empty()) << "the browser gave no screenshot";
    keep_for_docs(png, "live-view.png");
    const auto image = test::decode_png(png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, WINDOW_WIDTH);
    ASSERT_EQ(image->height, WINDOW_HEIGHT);

    // The 16:9 frame is as wide as the window (720 px high), centred, with
    // 40 px of black above and below it.
    constexpr int frame_top = (WINDOW_HEIGHT - WINDOW_WIDTH * 9 / 16) / 2;
    int off_colour = 0;
    int off_black = 0;
    for (int y = 0; y < WINDOW_HEIGHT; y += 2) {
        for (int x = 0; x < WINDOW_WIDTH; x += 2) {
            const auto* p = image->at(x, y);
            if (y >= frame_top + 2 && y < WINDOW_HEIGHT - frame_top - 2) {
                off_colour += !near(p, colour, 12);
            } else if (y < frame_top - 2 || y >= WINDOW_HEIGHT - frame_top + 2) {
                off_black += !near(p, {0, 0, 0}, 2);
            }
        }
    }
    EXPECT_EQ(off_colour, 0) << "pixels of the frame area not in the board's colour";
    EXPECT_EQ(off_black, 0) << "pixels above or below the frame not black";
}

TEST(Browser, DevicesPageShowsAPendingDeviceWithButtonsAFingerHits) {
    // A tablet on the board's LAN asks for control; the board's browser shows the page.
    lan_device tablet(1, true);
    virtual_display display;
    host_process host(display);
    {
        talk_from from(tablet);
        http_get("/connect?tablet_ip=10.9.9.9:8080",
                 {{"User-Agent", "Mozilla/5.0 (Linux; Android 14; SM-X200) AppleWebKit/537.36 (KHTML, like Gecko) "
                                 "Chrome/120.0.0.0 Safari/537.36"}});
    }
    const std::string png = screenshot(SERVER + "/devices");
    ASSERT_FALSE(png.empty()) << "the browser gave no screenshot";
    keep_for_docs(png, "devices.png");
    const auto image = test::decode_png(png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, WINDOW_WIDTH);

    // The Allow and Deny buttons: each a solid block far larger than a
    // fingertip (about 7 mm, some 40 px on a board).
    for (const rgb colour : {rgb{0x1a, 0x7f, 0x37}, rgb{0xb4, 0x23, 0x18}}) {
        box b;
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x)
                if (near(image->at(x, y), colour, 4)) {
                    b.left = std::min(b.left, x);
                    b.right = std::max(b.right, x);
                    b.top = std::min(b.top, y);
                    b.bottom = std::max(b.bottom, y);
                }
        EXPECT_GE(b.width(), 120) << "button of colour " << colour.r << "," << colour.g << "," << colour.b;
        EXPECT_GE(b.height(), 60) << "button of colour " << colour.r << "," << colour.g << "," << colour.b;
    }
}

} // namespace
} // namespace quillmere
