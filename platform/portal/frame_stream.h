// A PipeWire video stream on one node that keeps the newest frame, in
// blue, green, red, fourth-byte order. Frames arrive only when the screen
// changes; a frame whose pixels equal the newest one's is not counted as a
// change. Include only inside platform/portal and its tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::portal {

using clock = std::chrono::steady_clock;

class frame_stream {
public:
    // Consumes `node` on the PipeWire remote `fd` (taken over), or on the
    // user's own PipeWire daemon when `fd` is -1. Throws std::runtime_error
    // when PipeWire cannot be reached.
    frame_stream(int fd, std::uint32_t node);
    ~frame_stream();
    frame_stream(const frame_stream&) = delete;
    frame_stream& operator=(const frame_stream&) = delete;

    // Waits until the first frame has come; throws when the stream fails or
    // `deadline` passes first.
    void wait_for_first_frame(clock::time_point deadline);
    // The newest frame's size (0, 0 before the first).
    std::pair<int, int> size() const;
    // The number of the newest frame that changed the pixels (0 before the
    // first frame).
    std::uint64_t newest() const;
    // Waits until a frame numbered above `seen` has come (its number) or
    // `deadline` passes (`seen`). Throws once the stream has ended.
    std::uint64_t wait_newer(std::uint64_t seen, clock::time_point deadline);
    // Copies the part (x, y, width, height) of the newest frame into `out`,
    // rows of width * 4 bytes, and gives its number. Throws when the stream
    // has ended or the part lies outside the frame.
    std::uint64_t copy(int x, int y, int width, int height, std::vector<std::uint8_t>& out);
    // Ends the stream for its users (the desktop closed the session): every
    // later wait and copy throws `reason`.
    void end(const std::string& reason);
    bool ended() const;

    struct impl;

private:
    void close();
    std::unique_ptr<impl> impl_;
};

} // namespace quillmere::portal
