// Captures shared by the board streams that watch the same monitor region.
//
// A viewer joins with the region it chose at its start. When it asks for a
// frame it gets the newest frame of its region if that frame's capture began
// at most FRAME_PERIOD ago and the viewer has not had it; else it waits for a
// capture in flight; else it makes one capture (grab, scale, encode, frame)
// that every viewer asking meanwhile shares. Nothing is queued.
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
#include <string>
#include <utility>

#include "platform/capture.h"

namespace quillmere {

// At most one frame part per stream every 0.066 s.
inline constexpr std::chrono::microseconds FRAME_PERIOD{66000};

// Opens a capture context; throws when it cannot. Called on a viewer's thread.
using capture_opener = std::function<std::unique_ptr<capture_context>()>;

// The frame part of one JPEG image: "--frame" CR LF "Content-Type: image/jpeg"
// CR LF CR LF, the image, CR LF (39 + n bytes).
std::string frame_part(const std::uint8_t* jpeg, std::size_t size);

struct shared_frame {
    std::uint64_t number = 0; // 1, 2, ... within its region
    std::chrono::steady_clock::time_point capture_start;
    std::shared_ptr<const std::string> part; // the whole frame part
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
        // The next frame this viewer has not had (see above). Blocks while a
        // capture of the region is in flight. Throws when the capture fails or
        // the region failed before; the viewer has then left.
        shared_frame next_frame();
        void leave();

    private:
        friend class frame_sharing;
        viewer(frame_sharing* owner, std::shared_ptr<region_frames> region)
            : owner_(owner), region_(std::move(region)) {}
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
