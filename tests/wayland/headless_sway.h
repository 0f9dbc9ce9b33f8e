// A private headless sway for the Wayland tests: one 1920x1080 output, no
// input devices of its own, software rendering. Sway refuses to run as root,
// so a root test starts it as an unprivileged uid; root clients still reach
// its socket.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillmere::wayland_testing {

// Whether sway is installed (the tests skip when it is not).
bool sway_installed();

class headless_sway {
public:
    // Starts sway and waits for its socket; throws std::runtime_error when it
    // does not come up. `outputs` headless outputs: the first 1920x1080 at
    // (0, 0), the others 1280x720 to its right, one after another;
    // `extra_config` is added to sway's configuration.
    explicit headless_sway(int outputs = 1, const std::string& extra_config = "");
    ~headless_sway();
    headless_sway(const headless_sway&) = delete;
    headless_sway& operator=(const headless_sway&) = delete;

    // Points this process's Wayland clients (XDG_RUNTIME_DIR, WAYLAND_DISPLAY)
    // at this compositor.
    void use() const;
    const std::string& runtime_dir() const { return runtime_dir_; }
    const std::string& socket_name() const { return socket_; }
    std::string log() const;

private:
    void stop();

    std::string dir_;
    std::string runtime_dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

} // namespace quillmere::wayland_testing
