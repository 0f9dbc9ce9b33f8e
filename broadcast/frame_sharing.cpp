#include "broadcast/frame_sharing.h"

#include <condition_variable>
#include <stdexcept>

#include "platform/frame_encoder.h"

namespace quillmere {

namespace {
constexpr char PART_HEAD[] = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
constexpr std::size_t PART_HEAD_SIZE = sizeof PART_HEAD - 1; // 37
constexpr char PART_TAIL[] = "\r\n";

using region_key = std::pair<std::pair<int, int>, std::pair<int, int>>;
region_key key_of(const monitor_region& r) { return {{r.x, r.y}, {r.width, r.height}}; }
} // namespace

std::string frame_part(const std::uint8_t* jpeg, std::size_t size) {
    std::string part;
    part.reserve(PART_HEAD_SIZE + size + 2);
    part.append(PART_HEAD, PART_HEAD_SIZE);
    part.append(reinterpret_cast<const char*>(jpeg), size);
    part.append(PART_TAIL, 2);
    return part;
}

// One watched region. `mutex` guards everything but `context` and `encoder`,
// which belong to the viewer whose capture is in flight (`capturing`) and
// otherwise are touched only under `mutex`.
class region_frames {
public:
    region_frames(monitor_region r, std::unique_ptr<capture_context> c) : region(r), context(std::move(c)) {}

    const monitor_region region;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<capture_context> context;
    std::unique_ptr<frame_encoder> encoder;
    shared_frame newest;
    bool capturing = false;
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

shared_frame frame_sharing::viewer::next_frame() {
    if (owner_ == nullptr) throw std::logic_error("viewer has left");
    region_frames& g = *region_;
    std::unique_lock lock(g.mutex);

    auto take = [&]() {
        last_number_ = g.newest.number;
        return g.newest;
    };
    auto fail = [&]() -> shared_frame {
        lock.unlock();
        leave();
        throw std::runtime_error("the capture of the region failed");
    };

    if (g.failed) return fail();
    const auto now = std::chrono::steady_clock::now();
    if (g.newest.part && g.newest.number > last_number_ && now - g.newest.capture_start <= FRAME_PERIOD)
        return take();
    if (g.capturing) {
        const std::uint64_t awaited = g.newest.number + 1;
        g.changed.wait(lock, [&] { return g.failed || g.newest.number >= awaited; });
        if (g.newest.number >= awaited) return take();
        return fail();
    }

    // This viewer captures; the others that ask meanwhile wait for it.
    g.capturing = true;
    const auto capture_start = std::chrono::steady_clock::now();
    lock.unlock();
    std::shared_ptr<const std::string> part;
    try {
        const captured_image image = g.context->grab(g.region);
        if (!g.encoder) g.encoder = std::make_unique<frame_encoder>();
        const auto jpeg = g.encoder->encode(image);
        part = std::make_shared<const std::string>(frame_part(jpeg.data(), jpeg.size()));
    } catch (...) {
        std::unique_ptr<capture_context> released;
        std::unique_ptr<frame_encoder> encoder;
        {
            std::lock_guard registry(owner_->mutex_);
            std::lock_guard relock(g.mutex);
            g.failed = true;
            g.capturing = false;
            released = std::move(g.context);
            encoder = std::move(g.encoder);
            auto it = owner_->regions_.find(key_of(g.region));
            if (it != owner_->regions_.end() && it->second.get() == &g) owner_->regions_.erase(it);
        }
        g.changed.notify_all();
        leave();
        throw;
    }
    lock.lock();
    g.newest = shared_frame{g.newest.number + 1, capture_start, std::move(part)};
    g.capturing = false;
    shared_frame result = take();
    lock.unlock();
    g.changed.notify_all();
    return result;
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
