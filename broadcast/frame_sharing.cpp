#include "broadcast/frame_sharing.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/frame_encoder.h"

namespace quillmere {

namespace {
constexpr char PART_TAIL[] = "\r\n";

using clock_type = std::chrono::steady_clock;
using region_key = std::pair<std::pair<int, int>, std::pair<int, int>>;
region_key key_of(const monitor_region& r) { return {{r.x, r.y}, {r.width, r.height}}; }

// The pixels of a grab, rows packed, for comparing the next grab with.
class pixel_copy {
public:
    // True when `image` differs from the copy (or there is none yet); the copy
    // then becomes `image`.
    bool update(const captured_image& image) {
        const std::size_t row = static_cast<std::size_t>(image.width) * 4;
        const bool same_size = width_ == image.width && height_ == image.height;
        if (same_size) {
            bool differs = false;
            for (int y = 0; y < image.height && !differs; ++y)
                differs = std::memcmp(pixels_.data() + y * row, image.pixels + static_cast<std::size_t>(y) * image.stride,
                                      row) != 0;
            if (!differs) return false;
        }
        width_ = image.width;
        height_ = image.height;
        pixels_.resize(row * static_cast<std::size_t>(image.height));
        for (int y = 0; y < image.height; ++y)
            std::memcpy(pixels_.data() + y * row, image.pixels + static_cast<std::size_t>(y) * image.stride, row);
        return true;
    }

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> pixels_;
};
} // namespace

std::string frame_and_next_head(const std::uint8_t* jpeg, std::size_t size) {
    std::string bytes;
    bytes.reserve(size + 2 + FRAME_PART_HEAD.size());
    bytes.append(reinterpret_cast<const char*>(jpeg), size);
    bytes.append(PART_TAIL, 2);
    bytes.append(FRAME_PART_HEAD);
    return bytes;
}

// One watched region. `mutex` guards everything but `context`, `encoder`,
// `shown` and `last_grab`, which belong to the viewer that owns the capture
// (`capturing`) and otherwise are touched only under `mutex`.
class region_frames {
public:
    region_frames(monitor_region r, std::unique_ptr<capture_context> c) : region(r), context(std::move(c)) {}

    const monitor_region region;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<capture_context> context;
    std::unique_ptr<frame_encoder> encoder;
    pixel_copy shown;              // the pixels of the newest frame
    clock_type::time_point last_grab{};
    shared_frame newest;
    bool capturing = false; // a viewer waits for a change of the region or captures one
    bool grabbing = false;  // ... and a change is being captured now
    bool failed = false;
    int viewers = 0;
};

frame_sharing::frame_sharing(capture_opener open) : open_(std::move(open)) {}
frame_sharing::~frame_sharing() = default;

frame_sharing::viewer::viewer(viewer&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), region_(std::move(other.region_)),
      last_number_(other.last_number_) {}

frame_sharing::viewer& frame_sharing::viewer::operator=(viewer&& other) noexcept {
    if (this != &other) {
        leave();
        owner_ = std::exchange(other.owner_, nullptr);
        region_ = std::move(other.region_);
        last_number_ = other.last_number_;
    }
    return *this;
}

void frame_sharing::viewer::leave() {
    if (owner_ == nullptr) return;
    owner_->leave(*region_);
    owner_ = nullptr;
    region_.reset();
}

frame_sharing::viewer frame_sharing::join() {
    std::unique_ptr<capture_context> context = open_();
    std::vector<monitor_region> list = context->monitors();
    if (list.size() < 2) throw std::runtime_error("no individual monitor to capture");
    const monitor_region region = list[1];

    std::unique_ptr<capture_context> spare; // released after the locks
    std::shared_ptr<region_frames> joined;
    {
        std::lock_guard registry(mutex_);
        auto& slot = regions_[key_of(region)];
        if (!slot) {
            slot = std::make_shared<region_frames>(region, std::move(context));
        } else {
            spare = std::move(context);
        }
        std::lock_guard lock(slot->mutex);
        ++slot->viewers;
        joined = slot;
    }
    return viewer(this, std::move(joined));
}

void frame_sharing::leave(region_frames& region) {
    std::unique_ptr<capture_context> released;
    std::unique_ptr<frame_encoder> encoder;
    {
        std::lock_guard registry(mutex_);
        std::lock_guard lock(region.mutex);
        if (--region.viewers > 0) return;
        // The last viewer: no capture can be in flight, since only a joined
        // viewer captures and it is not asking for a frame while it leaves.
        released = std::move(region.context);
        encoder = std::move(region.encoder);
        auto it = regions_.find(key_of(region.region));
        if (it != regions_.end() && it->second.get() == &region) regions_.erase(it);
    }
}

void frame_sharing::viewer::fail_region() {
    region_frames& g = *region_;
    std::unique_ptr<capture_context> released;
    std::unique_ptr<frame_encoder> encoder;
    {
        std::lock_guard registry(owner_->mutex_);
        std::lock_guard lock(g.mutex);
        g.failed = true;
        g.capturing = false;
        g.grabbing = false;
        released = std::move(g.context);
        encoder = std::move(g.encoder);
        auto it = owner_->regions_.find(key_of(g.region));
        if (it != owner_->regions_.end() && it->second.get() == &g) owner_->regions_.erase(it);
    }
    g.changed.notify_all();
    leave();
    throw std::runtime_error("the capture of the region failed");
}

bool frame_sharing::viewer::capture_change(std::unique_lock<std::mutex>& lock, clock_type::time_point deadline) {
    region_frames& g = *region_;
    const bool first = !g.newest.part;
    g.capturing = true;
    lock.unlock();
    std::shared_ptr<const std::string> part;
    clock_type::time_point grab_start{};
    bool grabbed = false;
    try {
        if (first || g.context->wait_for_change(g.region, deadline)) {
            lock.lock();
            g.grabbing = true;
            lock.unlock();
            std::this_thread::sleep_until(g.last_grab + FRAME_PERIOD);
            grab_start = g.last_grab = clock_type::now();
            grabbed = true;
            const captured_image image = g.context->grab(g.region);
            if (g.shown.update(image)) {
                if (!g.encoder) g.encoder = std::make_unique<frame_encoder>();
                const auto jpeg = g.encoder->encode(image);
                part = std::make_shared<const std::string>(frame_and_next_head(jpeg.data(), jpeg.size()));
            }
        }
    } catch (...) {
        fail_region(); // takes the locks itself, in the registry's order
    }
    lock.lock();
    const bool made = part != nullptr;
    if (made) g.newest = shared_frame{g.newest.number + 1, grab_start, std::move(part)};
    else if (grabbed && g.newest.part) g.newest.capture_start = grab_start; // still shows the screen
    g.capturing = false;
    g.grabbing = false;
    g.changed.notify_all();
    return made;
}

std::optional<shared_frame> frame_sharing::viewer::next_frame(clock_type::time_point repeat_at,
                                                              const std::function<bool()>& client_gone) {
    if (owner_ == nullptr) throw std::logic_error("viewer has left");
    region_frames& g = *region_;
    std::unique_lock lock(g.mutex);
    auto take = [&]() {
        last_number_ = g.newest.number;
        return g.newest;
    };

    for (;;) {
        if (g.failed) {
            lock.unlock();
            leave();
            throw std::runtime_error("the capture of the region failed");
        }
        const auto now = clock_type::now();
        const bool newer = g.newest.part && g.newest.number > last_number_;
        // The newest frame still shows the screen when it is younger than a
        // period, or when a viewer is waiting for the next change (none is
        // known since the frame was made).
        if (newer && !g.grabbing && (g.capturing || now - g.newest.capture_start <= FRAME_PERIOD)) return take();
        if (!newer && g.newest.part && now >= repeat_at) return take();
        if (client_gone && client_gone()) return std::nullopt;
        const auto slice = now + CLIENT_CHECK_PERIOD;
        if (!g.capturing) {
            // Nobody watches the region: this viewer does. A viewer owed the
            // newest frame only looks whether a change is pending.
            const bool made = capture_change(lock, newer ? now : std::min(slice, repeat_at));
            if (newer || made) return take();
            continue;
        }
        g.changed.wait_until(lock, g.newest.part ? std::min(slice, repeat_at) : slice);
    }
}

std::optional<shared_frame> frame_sharing::viewer::newer_frame() {
    if (owner_ == nullptr) return std::nullopt;
    region_frames& g = *region_;
    std::lock_guard lock(g.mutex);
    if (g.failed || !g.newest.part || g.newest.number <= last_number_) return std::nullopt;
    last_number_ = g.newest.number;
    return g.newest;
}

std::size_t frame_sharing::open_regions() const {
    std::lock_guard registry(mutex_);
    return regions_.size();
}

frame_sharing& desktop_frames() {
    // Lives as long as the process: request threads may still stream while
    // the process ends.
    static frame_sharing* frames = new frame_sharing(open_capture_context);
    return *frames;
}

} // namespace quillmere
