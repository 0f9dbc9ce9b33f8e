// Captures shared by the board streams that watch the same monitor region,
// made only when the region changes.
//
// A viewer joins with the region it chose at its start. When it asks for a
// frame it gets, at once, the newest frame of its region that it has not had
// when that frame still shows the screen; otherwise it waits until the region
// changes, and one capture of the change (grab, compare, scale, encode) serves
// every viewer asking meanwhile. While the region stays still nothing is
// grabbed or encoded: a viewer that has the newest frame waits until the
// region changes or until its repeat time, when it gets the newest frame
// again. A grab that shows the same pixels as the newest frame makes no frame.
// Nothing is queued.
//
// A region's capture context is open while at least one viewer of it is
// joined and is released when the last one leaves or when a capture fails; a
// failed capture ends every stream of that region.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/capture.h"

namespace quillmere {

// At most one frame part per stream, and one grab per region, every 0.066 s.
inline constexpr std::chrono::microseconds FRAME_PERIOD{66000};
// A viewer of a still board gets its newest frame again after this long: far
// fewer bytes than a frame every period, and well inside the 20 s after which
// the HTTP service cuts a connection that has carried nothing, even on a link
// that takes seconds to carry one frame.
inline constexpr std::chrono::seconds STILL_REPEAT_PERIOD{10};
// ... plus a share of this that differs between viewers, so the viewers of
// one change do not all repeat it at once (30 phones at once would fill a
// classroom's Wi-Fi for a moment).
inline constexpr std::chrono::duration<double> STILL_REPEAT_SPREAD{2.0};
// How often a viewer that waits for a change looks whether its client is gone.
inline constexpr std::chrono::milliseconds CLIENT_CHECK_PERIOD{250};

// The head of every frame part: "--frame" CR LF "Content-Type: image/jpeg"
// CR LF CR LF.
inline constexpr std::string_view FRAME_PART_HEAD = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";

// Opens a capture context; throws when it cannot. Called on a viewer's thread.
using capture_opener = std::function<std::unique_ptr<capture_context>()>;

// What a stream sends for one JPEG image once the image's own head has gone
// out: the image, CR LF, and at once the head of the next part, so a browser
// shows the image as soon as it has it rather than when the next image
// begins. A stream starts with FRAME_PART_HEAD; its bytes are then exactly
// frame parts of 39 + n bytes, one after another.
std::string frame_and_next_head(const std::uint8_t* jpeg, std::size_t size);

struct shared_frame {
    std::uint64_t number = 0; // 1, 2, ... within its region
    std::chrono::steady_clock::time_point capture_start;
    std::shared_ptr<const std::string> part; // frame_and_next_head() of the image
};

class region_frames;

// The registry of regions being watched. Thread-safe.
class frame_sharing {
public:
    explicit frame_sharing(capture_opener open);
    ~frame_sharing();
    frame_sharing(const frame_sharing&) = delete;
    frame_sharing& operator=(const frame_sharing&) = delete;

    // A viewer's share of one region's captures; leaving (or destroying it)
    // releases the share at once, also while another viewer's capture of the
    // region is in flight.
    class viewer {
    public:
        viewer() = default;
        ~viewer() { leave(); }
        viewer(viewer&& other) noexcept;
        viewer& operator=(viewer&& other) noexcept;
        viewer(const viewer&) = delete;
        viewer& operator=(const viewer&) = delete;

        bool joined() const { return owner_ != nullptr; }
        // The next frame this viewer has not had, or, from `repeat_at` on
        // while the region is still, the newest frame again (see above).
        // Blocks until then. Nothing when `client_gone` (asked every
        // CLIENT_CHECK_PERIOD while it waits) says the viewer has gone.
        // Throws when the capture fails or the region failed before; the
        // viewer has then left.
        std::optional<shared_frame> next_frame(std::chrono::steady_clock::time_point repeat_at,
                                               const std::function<bool()>& client_gone = {});
        // The region's newest frame when this viewer has not had it; never
        // waits and never captures.
        std::optional<shared_frame> newer_frame();
        void leave();

    private:
        friend class frame_sharing;
        viewer(frame_sharing* owner, std::shared_ptr<region_frames> region)
            : owner_(owner), region_(std::move(region)) {}
        // With the region's lock held and no capture in flight: waits until
        // `deadline` for a change and captures it. True when a new frame was
        // made. The lock is released while the capture context is used.
        bool capture_change(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
        [[noreturn]] void fail_region();

        frame_sharing* owner_ = nullptr;
        std::shared_ptr<region_frames> region_;
        std::uint64_t last_number_ = 0;
    };

    // Opens a capture context, reads its monitor list and joins the region at
    // position 1. The context is kept when no viewer watches that region yet,
    // else dropped in favour of the open one. Throws when the context cannot
    // be opened or the list has no position 1.
    viewer join();

    // How many regions have an open capture context (for tests and checks).
    std::size_t open_regions() const;

private:
    void leave(region_frames& region);

    capture_opener open_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::pair<int, int>, std::pair<int, int>>, std::shared_ptr<region_frames>> regions_;
};

// The one registry of the program, over the desktop's capture contexts.
frame_sharing& desktop_frames();

} // namespace quillmere
