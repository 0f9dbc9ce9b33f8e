// One remote-desktop session with a screen cast, opened through the desktop
// portal (org.freedesktop.portal.Desktop on the session bus): the screen's
// frames over PipeWire and pointer and keyboard input through the portal.
// Capture contexts and the input facility share one session, so the user is
// asked once. Include only inside platform/portal and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture.h"
#include "platform/input.h"
#include "platform/portal/bus.h"
#include "platform/portal/frame_stream.h"

namespace quillmere::portal {

// How long the desktop's question ("share the screen and allow remote
// control?") may wait for the teacher, who may first have to walk to the
// board; after that the opening fails.
constexpr auto CONSENT_TIMEOUT = std::chrono::minutes(5);
// How long a started screen cast may take to send its first frame.
constexpr auto FIRST_FRAME_TIMEOUT = std::chrono::seconds(10);

class remote_session {
public:
    // Asks the portal for a session with the first monitor (pointer embedded
    // in the frames) and a pointer and keyboard, waits for the user's answer
    // (`consent_timeout` at most) and the first frame. With a restore token
    // from an earlier start (`token_file`, where the portal can remember
    // remote-desktop sessions) the desktop may not ask. Throws
    // std::runtime_error naming what failed: no portal, the user refused, no
    // answer in time, no frames.
    explicit remote_session(const std::string& token_file, clock::duration consent_timeout = CONSENT_TIMEOUT);
    ~remote_session();
    remote_session(const remote_session&) = delete;
    remote_session& operator=(const remote_session&) = delete;

    // Thread-safe.
    frame_stream& frames() { return *frames_; }
    // Whether the desktop offered to remember this session (a token was kept).
    bool remembered() const { return remembered_; }

    // Input through the portal; thread-safe. Each throws std::runtime_error
    // once the session has ended, when the user shared the screen without
    // allowing control, or when the portal refuses the event.
    // (x, y) in the stream's pixels.
    void pointer_motion(double x, double y);
    void pointer_button(std::uint32_t evdev_button, bool pressed);
    void keysym(std::uint32_t keysym, bool pressed);

private:
    void notify(const char* member, const std::function<void(sd_bus_message*)>& append);
    void close_session() noexcept;

    std::mutex mutex_; // every use of bus_
    bus bus_;
    std::string session_path_;
    std::unique_ptr<signal_match> closed_;
    std::unique_ptr<frame_stream> frames_;
    std::uint32_t node_ = 0;
    bool ended_ = false;
    bool remembered_ = false;
    bool pointer_allowed_ = false; // set once, before the session is shared
    bool keyboard_allowed_ = false;
};

// Whether the session bus has a desktop portal offering screen casts and
// remote desktops. Never throws.
bool portal_offers_backend();

// Where the restore token is kept: "quillmere-host/desktop-share-token" in
// $XDG_CONFIG_HOME, or in ~/.config.
std::string restore_token_file();

// The process's one session, opened on first use. A failure to open it
// (refusal included) is remembered and thrown again: the desktop is not asked
// again until the host starts anew.
std::shared_ptr<remote_session> shared_session();

// A capture context or input facility on `session`.
std::unique_ptr<capture_context> make_capture_context(std::shared_ptr<remote_session> session);
std::unique_ptr<input_facility> make_input_facility(std::shared_ptr<remote_session> session);

} // namespace quillmere::portal
