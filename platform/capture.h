// Screen capture: capture contexts that grab monitor regions as 32-bit pixels
// in blue, green, red, ignored-byte order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmere {

struct monitor_region {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const monitor_region&) const = default;
};

// One grabbed image. `pixels` points at height rows of `stride` bytes each,
// top row first; each pixel is 4 bytes: blue, green, red, ignored. Valid until
// the next grab on the same context or until the context is released.
struct captured_image {
    int width = 0;
    int height = 0;
    int stride = 0;
    const std::uint8_t* pixels = nullptr;
};

// A capture context belongs to one thread at a time; several contexts may be
// open at once on different threads. Operations throw std::runtime_error on
// failure (display gone, region off screen) and never end the process.
class capture_context {
public:
    virtual ~capture_context() = default;
    // Entry 0 is the combined area of all monitors; then the individual
    // monitors, the primary one first.
    virtual std::vector<monitor_region> monitors() = 0;
    virtual captured_image grab(const monitor_region& region) = 0;

    // Waits until the pixels of `region` may have changed since the last grab
    // of it on this context, or until `deadline`. True: they may have (the
    // next grab shows it; it may also show the same pixels, so callers
    // compare). False: the deadline passed with no sign of a change. A new
    // context answers true at once. A system that cannot learn of changes
    // keeps this default, which always answers true at once. Throws like
    // grab() when the desktop is gone.
    virtual bool wait_for_change(const monitor_region& region, std::chrono::steady_clock::time_point deadline) {
        (void)region;
        (void)deadline;
        return true;
    }
};

// Opens a context on the desktop (X11: $DISPLAY). Throws when it cannot.
std::unique_ptr<capture_context> open_capture_context();

} // namespace quillmere
