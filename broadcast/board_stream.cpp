#include "broadcast/board_stream.h"

#include "broadcast/board_viewers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace quillmere {
namespace {

// Each stream repeats a still board's frame a little later than the one
// started before it, spread evenly over STILL_REPEAT_SPREAD, so the viewers
// that got a change together do not all repeat it at the same moment.
std::chrono::steady_clock::duration next_repeat_offset() {
    static std::atomic<unsigned> streams{0};
    const double golden = 0.6180339887498949;
    const double share = std::fmod(golden * streams++, 1.0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(share * STILL_REPEAT_SPREAD);
}

class board_frames final : public stream_source {
public:
    explicit board_frames(frame_sharing& frames) : frames_(frames) {}

    bool next(stream_part& part, const std::function<bool()>& client_gone) override {
        if (ended_) return false;
        try {
            const bool first = !viewer_.joined();
            if (first) {
                viewer_ = frames_.join();
            } else {
                std::this_thread::sleep_until(frame_start_ + FRAME_PERIOD);
            }
            const auto asked = std::chrono::steady_clock::now();
            const auto frame = viewer_.next_frame(handed_ + repeat_after_, client_gone);
            if (!frame) {
                end();
                return false;
            }
            handed_ = std::chrono::steady_clock::now();
            // A frame starts when it is asked for, or when its capture began
            // if the viewer waited for a change.
            frame_start_ = std::max(asked, frame->capture_start);
            opening_ = first;
            part = part_of(*frame);
            return true;
        } catch (...) {
            end();
            return false;
        }
    }

    // A frame that waited for its turn to go out gives way to a newer one
    // that another viewer's capture made meanwhile.
    void refresh(stream_part& part) override {
        if (ended_) return;
        if (const auto frame = viewer_.newer_frame()) part = part_of(*frame);
    }

    void stop() override { end(); }

private:
    stream_part part_of(const shared_frame& frame) const {
        if (!opening_) return frame.part;
        // The stream's first bytes: the first part's head, then the image as
        // every later part carries it.
        auto opening = std::make_shared<std::string>(FRAME_PART_HEAD);
        opening->append(*frame.part);
        return opening;
    }

    void end() {
        ended_ = true;
        viewer_.leave();
    }

    frame_sharing& frames_;
    frame_sharing::viewer viewer_;
    std::chrono::steady_clock::time_point frame_start_{};
    std::chrono::steady_clock::time_point handed_{}; // when the last frame was handed over
    const std::chrono::steady_clock::duration repeat_after_ = STILL_REPEAT_PERIOD + next_repeat_offset();
    bool opening_ = false; // the part being handed over opens the stream
    bool ended_ = false;
};

} // namespace

std::unique_ptr<stream_source> generate_board_frames(frame_sharing& frames) {
    return std::make_unique<board_frames>(frames);
}

namespace {

// A board stream counted among the live viewers for as long as it lives.
class counted_stream final : public stream_source {
public:
    counted_stream(std::unique_ptr<stream_source> frames, const std::string& address)
        : frames_(std::move(frames)), seat_(live_viewers(), address) {}
    bool next(stream_part& part, const std::function<bool()>& client_gone) override {
        return frames_->next(part, client_gone);
    }
    void refresh(stream_part& part) override { frames_->refresh(part); }
    void stop() override { frames_->stop(); }

private:
    std::unique_ptr<stream_source> frames_;
    board_viewers::seat seat_;
};

} // namespace

reply board_stream(request& req) {
    return stream_reply(BOARD_STREAM_TYPE, std::make_unique<counted_stream>(generate_board_frames(), req.client_address));
}

} // namespace quillmere
