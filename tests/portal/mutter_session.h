// The tests' own view of the desktop and hand on it, through mutter's own
// remote-desktop and screen-cast D-Bus interfaces, which ask nobody: frames
// of the monitor and a pointer, to see and answer the portal's question.
#pragma once

#include <memory>
#include <string>

#include "platform/portal/bus.h"
#include "platform/portal/frame_stream.h"

namespace quillmere::portal_testing {

class mutter_session {
public:
    // Records the virtual monitor (pointer hidden) and waits for its first
    // frame. Throws std::runtime_error when mutter does not serve it.
    mutter_session();
    ~mutter_session();
    mutter_session(const mutter_session&) = delete;
    mutter_session& operator=(const mutter_session&) = delete;

    portal::frame_stream& frames() { return *frames_; }
    void move(double x, double y);
    void click(double x, double y);

private:
    portal::bus bus_;
    std::string remote_path_;
    std::string stream_path_;
    std::unique_ptr<portal::frame_stream> frames_;
};

} // namespace quillmere::portal_testing
