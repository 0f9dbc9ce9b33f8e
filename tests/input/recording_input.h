// An input facility that records what it is asked to do, for unit tests.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/input.h"

namespace quillmere::testing_support {

class recording_input : public input_facility {
public:
    screen_point size{800, 600};
    screen_point start{0, 0};
    // Atomic because a test thread may set these while a listener thread reads them.
    std::atomic<bool> fail_size{false};
    std::atomic<bool> fail_actions{false};
    // Appended under mutex_ by record; read it directly only when no other thread is running, and
    // otherwise through recorded.
    std::vector<std::string> calls; // "move 1.5 2", "click", "text abc", "key ctrl", "combo ctrl+c"

    screen_point screen_size() override {
        if (fail_size) throw std::runtime_error("no screen");
        return size;
    }
    screen_point pointer_position() override { return start; }
    void move_pointer(double x, double y) override { record("move " + number(x) + " " + number(y)); }
    void click() override { record("click"); }
    void right_click() override { record("right_click"); }
    void button_down() override { record("down"); }
    void button_up() override { record("up"); }
    void type_text(std::string_view utf8) override { record("text " + std::string(utf8)); }
    void press_key(std::string_view name) override { record("key " + std::string(name)); }
    void press_combination(const std::vector<std::string>& names) override {
        std::string joined;
        // Joins with plus signs and no leading one: ctrl and c give ctrl+c.
        for (const auto& n : names) joined += (joined.empty() ? "" : "+") + n;
        record("combo " + joined);
    }
    void release_all() noexcept override {}

    // Returns a copy taken under the lock, so callers can compare it while another thread keeps
    // recording.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex_);
        return calls;
    }

private:
    std::mutex mutex_;
    // The call is stored before a set fail_actions throws, so a failed action still shows in
    // calls.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls.push_back(call);
        if (fail_actions) throw std::runtime_error("facility failed");
    }
    // %g prints up to six significant digits without trailing zeros: 100.5 gives 100.5 and 799.0
    // gives 799.
    static std::string number(double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
};

} // namespace quillmere::testing_support
