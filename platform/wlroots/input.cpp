// The input facility on wlroots compositors: a virtual pointer and a virtual
// keyboard made at start on one Wayland connection, used under a mutex. The
// keyboard carries its own keymap (see keymap.h), so any character can be
// typed and typing does not depend on the desktop's layout.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/wlroots/backend.h"
#include "platform/wlroots/connection.h"
#include "platform/wlroots/keymap.h"
#include "platform/x11/key_names.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace quillmere::wlroots {
namespace {

// How long to wait at start for the seat to announce the new devices; a seat
// that already had a pointer and a keyboard announces nothing new.
constexpr auto DEVICE_ANNOUNCE_TIMEOUT = std::chrono::seconds(2);

std::uint32_t milliseconds_now() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count());
}

std::vector<xkb_keysym_t> keysyms_of_text(std::string_view utf8) {
    std::vector<xkb_keysym_t> keysyms;
    for (const char32_t cp : x11::characters_to_type(utf8)) {
        keysyms.push_back(static_cast<xkb_keysym_t>(x11::keysym_for_character(cp)));
    }
    return keysyms;
}

class wlroots_input final : public input_facility {
public:
    wlroots_input() {
        for (const wl_interface* needed :
             {&wl_seat_interface, &zwlr_virtual_pointer_manager_v1_interface, &zwp_virtual_keyboard_manager_v1_interface})
            if (conn_.find_global(needed->name) == nullptr)
                throw std::runtime_error(std::string("the compositor offers no ") + needed->name);
        if (conn_.outputs().empty()) throw std::runtime_error("the compositor has no output");
        output_ = conn_.outputs().front();
        position_ = {output_.width / 2, output_.height / 2};

        seat_ = static_cast<wl_seat*>(conn_.bind(&wl_seat_interface, 5));
        static const wl_seat_listener seat_listener = {
            [](void* data, wl_seat*, std::uint32_t caps) { static_cast<wlroots_input*>(data)->seat_caps_ = caps; },
            [](void*, wl_seat*, const char*) {}};
        wl_seat_add_listener(seat_, &seat_listener, this);
        pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
            conn_.bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
        keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            conn_.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        const auto deadline = clock::now() + COMPOSITOR_ANSWER_TIMEOUT;
        conn_.roundtrip(deadline); // the seat's present devices

        // Absolute motion is given within the first output.
        if (conn_.bound_version(pointer_manager_) >= ZWLR_VIRTUAL_POINTER_MANAGER_V1_CREATE_VIRTUAL_POINTER_WITH_OUTPUT_SINCE_VERSION)
            pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(
                pointer_manager_, seat_, conn_.output_proxy(output_.name));
        else
            pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
        upload_keymap();
        conn_.roundtrip(deadline);
        // A device is usable once the seat announces it; until then the
        // compositor may drop what it sends.
        const std::uint32_t both = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD;
        conn_.dispatch_until([&] { return (seat_caps_ & both) == both; }, clock::now() + DEVICE_ANNOUNCE_TIMEOUT);
        if ((seat_caps_ & both) != both) throw std::runtime_error("the compositor does not announce the virtual devices");
    }

    ~wlroots_input() override {
        std::lock_guard lock(mutex_);
        if (state_ != nullptr) xkb_state_unref(state_);
        if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
        if (keyboard_manager_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager_);
        if (pointer_manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        try {
            conn_.flush(clock::now() + std::chrono::seconds(1));
        } catch (const std::runtime_error&) {
        }
    }

    screen_point screen_size() override {
        std::lock_guard lock(mutex_);
        check_usable();
        return {output_.width, output_.height};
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
        const int px = static_cast<int>(std::clamp(std::floor(x), 0.0, static_cast<double>(output_.width - 1)));
        const int py = static_cast<int>(std::clamp(std::floor(y), 0.0, static_cast<double>(output_.height - 1)));
        // The middle of the pixel, on an axis of twice the output's size, so
        // the compositor's scaling cannot round it into its neighbour.
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, milliseconds_now(), static_cast<std::uint32_t>(px * 2 + 1),
                                                static_cast<std::uint32_t>(py * 2 + 1),
                                                static_cast<std::uint32_t>(output_.width * 2),
                                                static_cast<std::uint32_t>(output_.height * 2));
        zwlr_virtual_pointer_v1_frame(pointer_);
        position_ = {px, py};
        send();
    }

    void click() override { click_button(BTN_LEFT); }
    void right_click() override { click_button(BTN_RIGHT); }
    void button_down() override { button_event(BTN_LEFT, true); }
    void button_up() override { button_event(BTN_LEFT, false); }

    void type_text(std::string_view utf8) override {
        const std::vector<xkb_keysym_t> keysyms = keysyms_of_text(utf8); // throws before anything is typed
        std::lock_guard typing(typing_mutex_);
        for (std::size_t i = 0; i < keysyms.size(); ++i) {
            // One character at a time, so pointer moves can come in between.
            std::lock_guard lock(mutex_);
            check_usable();
            auto stroke = map_.find(keysyms[i]);
            if (!stroke) {
                // Bind what the rest of the text lacks in one go.
                if (map_.bind({keysyms.begin() + static_cast<std::ptrdiff_t>(i), keysyms.end()})) upload_keymap();
                stroke = map_.find(keysyms[i]);
                if (!stroke) throw std::runtime_error("cannot bind a key for the character");
            }
            press_stroke(*stroke);
            release_held();
            send();
        }
    }

    void press_key(std::string_view name) override { press_combination({std::string(name)}); }

    void press_combination(const std::vector<std::string>& names) override {
        std::vector<xkb_keysym_t> keysyms;
        for (const auto& name : names) {
            const auto key = x11::find_named_key(name);
            if (!key) throw std::invalid_argument("unknown key name: " + name);
            if (!key->no_op) keysyms.push_back(static_cast<xkb_keysym_t>(key->keysym));
        }
        std::lock_guard typing(typing_mutex_);
        std::lock_guard lock(mutex_);
        check_usable();
        if (keysyms.empty()) return;
        if (map_.bind(keysyms)) upload_keymap();
        std::vector<keystroke> strokes;
        for (const xkb_keysym_t keysym : keysyms) {
            const auto stroke = map_.find(keysym);
            if (!stroke) throw std::runtime_error("too many keys in the combination");
            strokes.push_back(*stroke);
        }
        try {
            for (const auto& stroke : strokes) press_stroke(stroke);
        } catch (...) {
            release_held();
            throw;
        }
        release_held(); // in reverse order of pressing
        send();
    }

    void release_all() noexcept override {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        try {
            conn_.check();
            // Keys go down and up within one hold of the mutex, so none is
            // down now; only the left button stays down between calls. The
            // keymap is this keyboard's own: the desktop's is untouched.
            if (left_down_) {
                zwlr_virtual_pointer_v1_button(pointer_, milliseconds_now(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
                zwlr_virtual_pointer_v1_frame(pointer_);
                left_down_ = false;
            }
            release_held();
            conn_.roundtrip(clock::now() + COMPOSITOR_ANSWER_TIMEOUT);
        } catch (const std::runtime_error&) {
            // A lost compositor is left as it is.
        }
    }

private:
    // Must hold mutex_.
    void check_usable() {
        if (ended_) throw std::runtime_error("input has ended");
        conn_.check();
    }

    // Sends what is queued and reads what the compositor has sent meanwhile,
    // so its events never pile up unread. Must hold mutex_.
    void send() {
        conn_.flush(clock::now() + COMPOSITOR_ANSWER_TIMEOUT);
        conn_.dispatch_pending();
    }

    // Must hold mutex_.
    void upload_keymap() {
        const std::string& text = map_.text();
        owned_fd fd(memory_file("quillmere-keymap", text.c_str(), text.size() + 1));
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                       static_cast<std::uint32_t>(text.size() + 1));
        conn_.flush(clock::now() + COMPOSITOR_ANSWER_TIMEOUT); // the descriptor goes with the request
        if (state_ != nullptr) xkb_state_unref(state_);
        state_ = xkb_state_new(map_.get());
        if (state_ == nullptr) throw std::runtime_error("cannot create a keyboard state");
        send_modifiers();
    }

    void send_modifiers() {
        zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    }

    void key_event(xkb_keycode_t keycode, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard_, milliseconds_now(), keycode - 8,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (xkb_state_update_key(state_, keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP) != 0) send_modifiers();
    }

    void press(xkb_keycode_t keycode) {
        if (std::find(held_.begin(), held_.end(), keycode) != held_.end()) return;
        conn_.check();
        held_.push_back(keycode);
        key_event(keycode, true);
    }

    // Releases what this call pressed, last pressed first. Must hold mutex_.
    void release_held() {
        while (!held_.empty()) {
            const xkb_keycode_t keycode = held_.back();
            held_.pop_back();
            key_event(keycode, false);
        }
    }

    void press_stroke(const keystroke& stroke) {
        if (stroke.modifiers != 0) {
            const xkb_keycode_t shift = map_.modifier_key(stroke.modifiers);
            if (shift == 0) throw std::runtime_error("no key for a needed modifier");
            press(shift);
        }
        press(stroke.keycode);
    }

    void click_button(std::uint32_t button) {
        std::lock_guard lock(mutex_);
        check_usable();
        zwlr_virtual_pointer_v1_button(pointer_, milliseconds_now(), button, WL_POINTER_BUTTON_STATE_PRESSED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        zwlr_virtual_pointer_v1_button(pointer_, milliseconds_now(), button, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        if (button == BTN_LEFT) left_down_ = false;
        send();
    }

    void button_event(std::uint32_t button, bool down) {
        std::lock_guard lock(mutex_);
        check_usable();
        zwlr_virtual_pointer_v1_button(pointer_, milliseconds_now(), button,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        left_down_ = down;
        send();
    }

    connection conn_;
    keyboard_map map_;
    output_entry output_;
    wl_seat* seat_ = nullptr;
    std::uint32_t seat_caps_ = 0;
    zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    xkb_state* state_ = nullptr;
    std::mutex typing_mutex_; // one keyboard call at a time; taken before mutex_
    std::mutex mutex_;        // every use of the connection
    std::vector<xkb_keycode_t> held_;
    screen_point position_;
    bool left_down_ = false;
    bool ended_ = false;
};

} // namespace

std::unique_ptr<input_facility> open_input_facility() { return std::make_unique<wlroots_input>(); }

} // namespace quillmere::wlroots
