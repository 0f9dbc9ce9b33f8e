// The keymap the wlroots backend's virtual keyboard uploads: the US layout
// of a PC keyboard, plus any keysym it lacks bound to a keycode that the
// layout leaves empty. Being the keyboard's own, it does not depend on the
// desktop's layout. Include only inside platform/wlroots.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere::wlroots {

// One keystroke: a keycode (xkb numbering, evdev + 8) and the modifiers that
// must be down with it.
struct keystroke {
    xkb_keycode_t keycode = 0;
    xkb_mod_mask_t modifiers = 0;
};

class keyboard_map {
public:
    // Throws std::runtime_error when the keyboard layouts cannot be read.
    keyboard_map();
    ~keyboard_map();
    keyboard_map(const keyboard_map&) = delete;
    keyboard_map& operator=(const keyboard_map&) = delete;

    // The keystroke that gives `keysym` with Shift at most, or nothing.
    std::optional<keystroke> find(xkb_keysym_t keysym) const;
    // Makes sure the keysyms of `wanted`, in their order, have keys: binds
    // those the map lacks to spare keycodes, reusing the keycodes of earlier
    // bindings that `wanted` does not need. When there are more missing
    // keysyms than spare keycodes, the first ones get keys. Gives true when
    // the map changed (and has to be uploaded again).
    bool bind(const std::vector<xkb_keysym_t>& wanted);
    // The keycode of a modifier bit of this map (Shift), or 0.
    xkb_keycode_t modifier_key(xkb_mod_mask_t bit) const;

    xkb_keymap* get() const { return keymap_; }
    // The whole keymap as text, for the compositor.
    const std::string& text() const { return text_; }
    std::size_t spare_count() const { return spare_.size(); }

private:
    void compile();

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::string text_;
    std::vector<xkb_keycode_t> spare_;                           // empty in the layout, highest first
    std::vector<std::pair<xkb_keycode_t, xkb_keysym_t>> bound_; // spare keycodes in use
    mutable std::unordered_map<xkb_keysym_t, std::optional<keystroke>> found_; // find()'s answers for this map
    xkb_mod_mask_t shift_ = 0;
    xkb_keycode_t shift_key_ = 0;
};

} // namespace quillmere::wlroots
