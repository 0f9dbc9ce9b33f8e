#include "tests/portal/consent_dialog.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/portal/headless_gnome.h"

namespace quillmere::portal_testing {
namespace {

using namespace std::chrono_literals;

// Where the dialog's parts stand from the middle of its Share button, as
// GNOME 43's portal lays it out (the button is the only thing of the
// accent colour until the switch is on).
constexpr int SWITCH_FROM_SHARE_X = -23, SWITCH_FROM_SHARE_Y = 199;
constexpr int CANCEL_FROM_SHARE_X = -423;

struct box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < left; }
    int width() const { return right - left + 1; }
    int middle_x() const { return (left + right) / 2; }
    int middle_y() const { return (top + bottom) / 2; }
};

// GNOME's accent blue (#3584e4), within a margin for blending.
bool accent(const std::uint8_t* bgrx) {
    return bgrx[0] > 200 && bgrx[1] > 110 && bgrx[1] < 160 && bgrx[2] < 90;
}

// The accent-coloured pixels in the rows `top` .. `bottom`.
box accent_box(mutter_session& screen, int top, int bottom) {
    std::vector<std::uint8_t> pixels;
    screen.frames().copy(0, 0, MONITOR_WIDTH, MONITOR_HEIGHT, pixels);
    box b;
    for (int y = top; y <= bottom; ++y)
        for (int x = 0; x < MONITOR_WIDTH; ++x)
            if (accent(pixels.data() + (static_cast<std::size_t>(y) * MONITOR_WIDTH + x) * 4)) {
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
    return b;
}

// Waits until `found` gives a box that stays the same over two looks.
box wait_for_box(mutter_session& screen, const std::function<box()>& found, std::chrono::seconds timeout,
                 const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    box last;
    while (std::chrono::steady_clock::now() < deadline) {
        const box now = found();
        if (!now.empty() && now.width() > 20 && now.left == last.left && now.top == last.top &&
            now.right == last.right && now.bottom == last.bottom)
            return now;
        last = now;
        screen.frames().wait_newer(screen.frames().newest(), std::chrono::steady_clock::now() + 200ms);
    }
    throw std::runtime_error(what);
}

} // namespace

void answer_consent_dialog(mutter_session& screen, consent answer) {
    const box share = wait_for_box(
        screen, [&] { return accent_box(screen, 0, MONITOR_HEIGHT - 1); }, 20s, "the desktop shows no dialog");
    if (answer == consent::cancel) {
        screen.click(share.middle_x() + CANCEL_FROM_SHARE_X, share.middle_y());
        return;
    }
    if (answer == consent::share_screen_only) {
        screen.click(share.middle_x(), share.middle_y());
        return;
    }
    const int switch_x = share.middle_x() + SWITCH_FROM_SHARE_X, switch_y = share.middle_y() + SWITCH_FROM_SHARE_Y;
    screen.click(switch_x, switch_y);
    // Switched on, the switch turns the accent colour too.
    wait_for_box(
        screen, [&] { return accent_box(screen, switch_y - 10, switch_y + 10); }, 5s,
        "the dialog's \"Allow remote interaction\" does not switch on");
    screen.click(share.middle_x(), share.middle_y());
}

} // namespace quillmere::portal_testing
