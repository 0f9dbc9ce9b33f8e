// Pointer and keyboard input through the portal's remote desktop: absolute
// motion within the screen stream, evdev buttons, and keys as keysyms, which
// the desktop types with its own keymap (Shift and other levels included).
// The portal offers no way to add keys: a character that the desktop's
// layout lacks is dropped by the desktop (GNOME 43 does so without an
// error), so only the layout's characters can be typed.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/portal/session.h"
#include "platform/x11/key_names.h"

namespace quillmere::portal {
namespace {

std::vector<std::uint32_t> keysyms_of_text(std::string_view utf8) {
    std::vector<std::uint32_t> keysyms;
    for (const char32_t cp : x11::characters_to_type(utf8)) {
        // The desktop looks the keysym up in its keymap as it is: a legacy
        // keysym (EuroSign for U+20AC) is what a layout's key carries.
        const unsigned long legacy = x11::legacy_keysym_for_character(cp);
        keysyms.push_back(static_cast<std::uint32_t>(legacy != 0 ? legacy : x11::keysym_for_character(cp)));
    }
    return keysyms;
}

class portal_input final : public input_facility {
public:
    explicit portal_input(std::shared_ptr<remote_session> session) : session_(std::move(session)) {
        const auto [width, height] = session_->frames().size();
        size_ = {width, height};
        position_ = {width / 2, height / 2};
    }

    screen_point screen_size() override {
        std::lock_guard lock(mutex_);
        check_usable();
        return size_;
    }

    screen_point pointer_position() override {
        std::lock_guard lock(mutex_);
        check_usable();
        return position_;
    }

    void move_pointer(double x, double y) override {
        if (!std::isfinite(x) || !std::isfinite(y)) throw std::invalid_argument("pointer position is not finite");
        std::lock_guard lock(mutex_);
        check_usable();
        const int px = static_cast<int>(std::clamp(std::floor(x), 0.0, static_cast<double>(size_.x - 1)));
        const int py = static_cast<int>(std::clamp(std::floor(y), 0.0, static_cast<double>(size_.y - 1)));
        session_->pointer_motion(px, py);
        position_ = {px, py};
    }

    void click() override { click_button(BTN_LEFT); }
    void right_click() override { click_button(BTN_RIGHT); }
    void button_down() override { button_event(true); }
    void button_up() override { button_event(false); }

    void type_text(std::string_view utf8) override {
        const std::vector<std::uint32_t> keysyms = keysyms_of_text(utf8); // throws before anything is typed
        for (const std::uint32_t keysym : keysyms) {
            // One character at a time, so release_all need not wait for the
            // rest of a long text.
            std::lock_guard typing(typing_mutex_);
            {
                std::lock_guard lock(mutex_);
                check_usable();
            }
            session_->keysym(keysym, true);
            session_->keysym(keysym, false);
        }
    }

    void press_key(std::string_view name) override { press_combination({std::string(name)}); }

    void press_combination(const std::vector<std::string>& names) override {
        std::vector<std::uint32_t> keysyms;
        for (const auto& name : names) {
            const auto key = x11::find_named_key(name);
            if (!key) throw std::invalid_argument("unknown key name: " + name);
            if (!key->no_op) keysyms.push_back(static_cast<std::uint32_t>(key->keysym));
        }
        std::lock_guard typing(typing_mutex_);
        {
            std::lock_guard lock(mutex_);
            check_usable();
        }
        std::vector<std::uint32_t> down;
        try {
            for (const std::uint32_t keysym : keysyms) {
                if (std::find(down.begin(), down.end(), keysym) != down.end()) continue;
                down.push_back(keysym);
                session_->keysym(keysym, true);
            }
        } catch (...) {
            release(down);
            throw;
        }
        release(down);
    }

    void release_all() noexcept override {
        std::lock_guard typing(typing_mutex_); // a keystroke under way ends first
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        if (left_down_) {
            try {
                session_->pointer_button(BTN_LEFT, false);
            } catch (const std::runtime_error&) {
                // A session the desktop has ended holds nothing down.
            }
            left_down_ = false;
        }
    }

private:
    // Must hold mutex_.
    void check_usable() const {
        if (ended_) throw std::runtime_error("input has ended");
    }

    // Releases `down` in reverse order, also after a failure.
    void release(std::vector<std::uint32_t>& down) {
        std::string failure;
        while (!down.empty()) {
            try {
                session_->keysym(down.back(), false);
            } catch (const std::runtime_error& e) {
                if (failure.empty()) failure = e.what();
            }
            down.pop_back();
        }
        if (!failure.empty()) throw std::runtime_error(failure);
    }

    void click_button(std::uint32_t button) {
        std::lock_guard lock(mutex_);
        check_usable();
        session_->pointer_button(button, true);
        session_->pointer_button(button, false);
        if (button == BTN_LEFT) left_down_ = false;
    }

    void button_event(bool down) {
        std::lock_guard lock(mutex_);
        check_usable();
        session_->pointer_button(BTN_LEFT, down);
        left_down_ = down;
    }

    std::shared_ptr<remote_session> session_;
    std::mutex typing_mutex_; // one keystroke (a character or a combination) at a time; taken before mutex_
    std::mutex mutex_;        // the pointer's state
    screen_point size_;
    screen_point position_;
    bool left_down_ = false;
    bool ended_ = false;
};

} // namespace

std::unique_ptr<input_facility> make_input_facility(std::shared_ptr<remote_session> session) {
    if (!session) throw std::runtime_error("no remote control");
    return std::make_unique<portal_input>(std::move(session));
}

} // namespace quillmere::portal
