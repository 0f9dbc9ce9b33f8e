// Screen capture through the portal: every capture context reads the one
// screen stream of the shared session. The stream keeps the newest frame;
// frames come only when the screen changes, so a wait for a change is a wait
// for the next frame.
#include <stdexcept>
#include <vector>

#include "platform/portal/session.h"

namespace quillmere::portal {
namespace {

class portal_capture_context final : public capture_context {
public:
    explicit portal_capture_context(std::shared_ptr<remote_session> session) : session_(std::move(session)) {}

    std::vector<monitor_region> monitors() override {
        const auto [width, height] = session_->frames().size();
        if (width <= 0 || height <= 0) throw std::runtime_error("the screen stream has no size");
        const monitor_region area{0, 0, width, height};
        return {area, area}; // the stream shows one monitor
    }

    captured_image grab(const monitor_region& region) override {
        seen_ = session_->frames().copy(region.x, region.y, region.width, region.height, pixels_);
        fresh_ = false;
        return {region.width, region.height, region.width * 4, pixels_.data()};
    }

    bool wait_for_change(const monitor_region&, clock::time_point deadline) override {
        if (fresh_) {
            fresh_ = false;
            return true;
        }
        const std::uint64_t newest = session_->frames().wait_newer(seen_, deadline);
        if (newest == seen_) return false;
        seen_ = newest;
        return true;
    }

private:
    std::shared_ptr<remote_session> session_;
    std::vector<std::uint8_t> pixels_;
    std::uint64_t seen_ = 0;  // the newest frame this context has grabbed or waited for
    bool fresh_ = true;       // a new context answers its first wait at once
};

} // namespace

std::unique_ptr<capture_context> make_capture_context(std::shared_ptr<remote_session> session) {
    if (!session) throw std::runtime_error("no screen share");
    return std::make_unique<portal_capture_context>(std::move(session));
}

} // namespace quillmere::portal
