// A private headless GNOME stack for the portal tests, started as a user's
// session would have it: a session bus of its own (as dbus-run-session makes
// one), PipeWire with WirePlumber, mutter with one virtual 1280x720 monitor,
// and the desktop portal with its GNOME back end. Every process runs in one
// process group of the stack's own and ends with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmere::portal_testing {

constexpr int MONITOR_WIDTH = 1280;
constexpr int MONITOR_HEIGHT = 720;

// Whether mutter, PipeWire, WirePlumber, the session bus daemon and the
// portal with its GNOME back end are installed; names the first one missing.
bool gnome_stack_installed(std::string& missing);

class headless_gnome {
public:
    // Starts the stack and points this process at it (XDG_RUNTIME_DIR, HOME,
    // DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY and the desktop's names);
    // throws std::runtime_error naming the part that did not come up.
    headless_gnome();
    ~headless_gnome();
    headless_gnome(const headless_gnome&) = delete;
    headless_gnome& operator=(const headless_gnome&) = delete;

    const std::string& home() const { return home_; }
    // Ends one program of the stack (as it was named when started: "mutter",
    // "xdg-desktop-portal-gnome", ...) and waits for it to go.
    void end(const std::string& name);
    // The environment a program started on this desktop gets ("NAME=value").
    std::vector<std::string> environment() const;
    // The last lines of every log of the stack, for a failing test.
    std::string logs() const;

private:
    pid_t spawn(const std::string& name, const std::vector<std::string>& args);
    void stop();

    std::string dir_;
    std::string runtime_dir_;
    std::string home_;
    pid_t group_ = -1;
    std::vector<pid_t> children_;
    std::vector<std::pair<std::string, pid_t>> names_;
    std::vector<std::string> saved_environment_;
};

} // namespace quillmere::portal_testing
