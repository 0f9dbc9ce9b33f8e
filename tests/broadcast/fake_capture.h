// A capture facility made in memory: every context shows one solid colour,
// counts what is open, and can be made slow, held mid-grab or made to fail.
// A moving screen shows a new colour at every grab and always reports a
// change; a still one changes only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/capture.h"

namespace quillmere::test {

struct fake_screen {
    std::atomic<int> open_contexts{0};
    std::atomic<int> opened{0};
    std::atomic<int> grabs{0};
    std::atomic<int> grab_delay_ms{0};
    std::atomic<bool> fail_open{false};
    std::atomic<bool> fail_grab{false};
    std::atomic<bool> moving{true};

    // On a still screen: the picture changes (and the change is reported).
    void change() { report(true); }
    // On a still screen: a change is reported, but no pixel changes.
    void touch() { report(false); }
    void report(bool new_picture) {
        {
            std::lock_guard lock(mutex);
            if (new_picture) ++picture;
            ++damage;
        }
        changed.notify_all();
    }
    int picture = 1;
    int damage = 0;

    // The monitor list handed to contexts opened from now on.
    void set_monitors(std::vector<monitor_region> list) {
        std::lock_guard lock(mutex);
        monitors = std::move(list);
    }
    std::vector<monitor_region> current_monitors() {
        std::lock_guard lock(mutex);
        return monitors;
    }

    // While held, a grab waits (counted in `grabs_waiting`) until released.
    void hold_grabs() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release_grabs() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        changed.notify_all();
    }
    std::atomic<int> grabs_waiting{0};

    // When each grab began, oldest first.
    std::vector<std::chrono::steady_clock::time_point> grab_starts() {
        std::lock_guard lock(mutex);
        return started;
    }
    std::vector<std::chrono::steady_clock::time_point> started;

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::vector<monitor_region> monitors{{0, 0, 64, 36}, {0, 0, 64, 36}};
};

class fake_context final : public capture_context {
public:
    explicit fake_context(fake_screen& screen) : screen_(screen), monitors_(screen.current_monitors()) {
        if (screen_.fail_open) throw std::runtime_error("no display");
        ++screen_.open_contexts;
        ++screen_.opened;
    }
    ~fake_context() override { --screen_.open_contexts; }

    std::vector<monitor_region> monitors() override { return monitors_; }

    bool wait_for_change(const monitor_region&, std::chrono::steady_clock::time_point deadline) override {
        if (screen_.moving) return true;
        std::unique_lock lock(screen_.mutex);
        return screen_.changed.wait_until(lock, deadline, [&] { return screen_.damage != seen_damage_; });
    }

    captured_image grab(const monitor_region& region) override {
        int number = ++screen_.grabs;
        {
            std::unique_lock lock(screen_.mutex);
            seen_damage_ = screen_.damage;
            if (!screen_.moving) number = screen_.picture;
            screen_.started.push_back(std::chrono::steady_clock::now());
            if (screen_.held) {
                ++screen_.grabs_waiting;
                screen_.changed.wait(lock, [&] { return !screen_.held; });
                --screen_.grabs_waiting;
            }
        }
        if (int delay = screen_.grab_delay_ms; delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (screen_.fail_grab) throw std::runtime_error("grab failed");
        const int stride = region.width * 4;
        pixels_.assign(static_cast<std::size_t>(stride) * region.height, 0);
        for (std::size_t i = 0; i < pixels_.size(); i += 4) {
            pixels_[i] = static_cast<std::uint8_t>(number * 16);     // blue changes with the picture
            pixels_[i + 1] = 40;                                      // green
            pixels_[i + 2] = 200;                                     // red
            pixels_[i + 3] = 0xAB;                                    // ignored
        }
        return {region.width, region.height, stride, pixels_.data()};
    }

private:
    fake_screen& screen_;
    std::vector<monitor_region> monitors_;
    std::vector<std::uint8_t> pixels_;
    int seen_damage_ = -1; // a new context reports a change at once
};

inline auto fake_opener(fake_screen& screen) {
    return [&screen]() -> std::unique_ptr<capture_context> { return std::make_unique<fake_context>(screen); };
}

} // namespace quillmere::test
