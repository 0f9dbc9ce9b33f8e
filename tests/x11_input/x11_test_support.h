// Test helpers for input on X11: a window that records the key and button
// events it receives. Used by the facility tests, the
// end-to-end keyboard tests and the input benchmarks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::x11_testing {

using namespace std::chrono_literals;

// Runs a program (looked up on PATH) with arguments and waits; its exit status.
int run_program(const std::vector<std::string>& argv);

// Sets the keyboard layout of `display` ("us", "de", ...).
void set_layout(const std::string& display, const std::string& layout);

struct key_event {
    bool press = true;
    unsigned long keysym = 0; // the key's first keysym (group 1, level 1) as the client sees it
    bool operator==(const key_event&) const = default;
};

struct button_event {
    int type = 0;            // "press", "release", "motion" as 1, 2, 3
    unsigned int button = 0; // for press and release
    int x = 0, y = 0;        // root coordinates
    bool button1_down = false;
};

// A window covering the screen's top left corner that holds the input focus
// and records what it receives, on a thread of its own. Typed text is what
// the window's input context gives for each key press (Return as "\n").
class event_recorder {
public:
    explicit event_recorder(const std::string& display, int width = 800, int height = 600);
    ~event_recorder();
    event_recorder(const event_recorder&) = delete;
    event_recorder& operator=(const event_recorder&) = delete;

    std::string text() const;
    std::vector<key_event> keys() const;
    std::vector<button_event> buttons() const;
    void clear();
    // Waits until text() holds at least `length` bytes; gives text().
    std::string wait_text(std::size_t length, std::chrono::milliseconds timeout = 5s) const;
    // Waits until at least `count` key events (or button events) came.
    std::vector<key_event> wait_keys(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    std::vector<button_event> wait_buttons(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    // Makes the window take the input focus again.
    void focus();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// The core keyboard mapping of `display`, one entry per keycode and keysym,
// for comparing keymaps before and after typing.
std::vector<unsigned long> keyboard_mapping(const std::string& display);

// Where the pointer stands on `display`.
std::pair<int, int> pointer_at(const std::string& display);

} // namespace quillmere::x11_testing
