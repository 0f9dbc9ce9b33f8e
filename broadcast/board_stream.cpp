#include "broadcast/board_stream.h"

#include <chrono>
#include <thread>

namespace quillmere {
namespace {

class board_frames final : public stream_source {
public:
    explicit board_frames(frame_sharing& frames) : frames_(frames) {}

    bool next(std::string& part) override {
        if (ended_) return false;
        try {
            if (!viewer_.joined()) {
                viewer_ = frames_.join();
            } else {
                const auto elapsed = std::chrono::steady_clock::now() - frame_start_;
                if (elapsed < FRAME_PERIOD) std::this_thread::sleep_for(FRAME_PERIOD - elapsed);
            }
            frame_start_ = std::chrono::steady_clock::now();
            const shared_frame frame = viewer_.next_frame();
            part = *frame.part;
            return true;
        } catch (...) {
            end();
            return false;
        }
    }

    void stop() override { end(); }

private:
    void end() {
        ended_ = true;
        viewer_.leave();
    }

    frame_sharing& frames_;
    frame_sharing::viewer viewer_;
    std::chrono::steady_clock::time_point frame_start_{};
    bool ended_ = false;
};

} // namespace

std::unique_ptr<stream_source> generate_board_frames(frame_sharing& frames) {
    return std::make_unique<board_frames>(frames);
}

reply board_stream(request&) { return stream_reply(BOARD_STREAM_TYPE, generate_board_frames()); }

} // namespace quillmere
