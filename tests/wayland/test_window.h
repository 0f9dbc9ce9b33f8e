// A small Wayland client for the tests: one fullscreen window painted in
// known colours, which records the pointer events, keys and text it gets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::wayland_testing {

struct pointer_event {
    enum kind_t { motion, press, release } kind = motion;
    int x = 0;
    int y = 0;
    std::uint32_t button = 0; // evdev code for press and release
    bool operator==(const pointer_event&) const = default;
};

struct key_event {
    bool pressed = false;
    std::uint32_t keysym = 0; // the key's keysym without modifiers (level 1)
    bool operator==(const key_event&) const = default;
};

// A rectangle of the window painted in its own colour.
struct painted_rectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t colour = 0; // 0xRRGGBB
};

class test_window {
public:
    // Connects to $WAYLAND_DISPLAY, maps a fullscreen window painted in
    // `colour` and waits until it is shown with the keyboard focus.
    explicit test_window(std::uint32_t colour);
    ~test_window();
    test_window(const test_window&) = delete;
    test_window& operator=(const test_window&) = delete;

    int width() const;
    int height() const;
    // Paints the whole window in `colour` and the rectangles over it; only
    // `damage` (the whole window when empty) is reported as changed.
    void paint(std::uint32_t colour, const std::vector<painted_rectangle>& rectangles = {},
               const painted_rectangle& damage = {});

    // Waits until the window has a pointer and a keyboard with the focus (a
    // seat without devices has none until a device is made).
    void wait_for_devices();
    // Waits until the compositor has handled everything the window sent.
    void sync();
    void clear();
    // Waits (a few seconds at most) for at least `bytes` bytes of text and
    // gives what came.
    std::string wait_text(std::size_t bytes);
    std::vector<key_event> wait_keys(std::size_t count);
    std::vector<pointer_event> wait_pointer(std::size_t count);
    std::vector<key_event> keys();
    std::vector<pointer_event> pointer();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace quillmere::wayland_testing
