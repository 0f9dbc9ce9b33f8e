/*
 * Starts a private session bus, PipeWire, WirePlumber, headless mutter and the desktop portal in a
 * fresh temporary folder, each only after the one before it shows signs of life, and points this
 * process's environment at them. The constructor saves the variables it overwrites and spawns each
 * program through spawn(), which logs the program's output to a file in the folder and puts it in
 * the process group led by the bus daemon. Between starts it polls with wait_for for sockets and
 * bus names. stop() signals the whole group, reaps every child, puts the saved variables back and
 * deletes the folder; it runs from the destructor and from any failed start, and a second run does
 * nothing.
 */
#include "tests/portal/headless_gnome.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/portal/bus.h"
#include "tests/support/processes.h"

// The spawned programs inherit this process's environment as it stands at each spawn, so the
// variables set in the constructor reach them.
extern char** environ;

namespace quillmere::portal_testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// mutter makes its Wayland socket under this name in XDG_RUNTIME_DIR; the constructor waits for
// that socket.
constexpr const char* WAYLAND_NAME = "qm-gnome";
constexpr auto START_TIMEOUT = 20s;

// Checked in this order by gnome_stack_installed; the two portal programs are given by absolute
// path, the rest by name.
const std::vector<std::string>& stack_programs() {
    static const std::vector<std::string> programs = {
        "dbus-daemon", "dbus-update-activation-environment", "pipewire", "wireplumber", "mutter",
        "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"};
    return programs;
}

// Polls `done` every 10 ms until it holds or `timeout` runs out; `done` is tried before the clock,
// so a condition already true returns true at once, even with a zero timeout.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// True only for an existing socket; a missing path or a file of another kind counts as not there
// yet.
bool is_socket(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Opens a fresh bus connection per look; while the bus cannot be reached, the runtime_error is
// read as the name having no owner, so the waits keep polling.
bool bus_has(const std::string& name) {
    try {
        portal::bus b;
        return b.has_owner(name);
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The variables the stack sets, saved to be put back.
const char* const VARIABLES[] = {"XDG_RUNTIME_DIR", "HOME", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY",
                                 "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND", "NO_AT_BRIDGE",
                                 "GDK_BACKEND", "DISPLAY", "XDG_CONFIG_HOME"};

} // namespace

// Stops at the first program that test_support::on_path does not find, and leaves `missing`
// untouched when all are found.
bool gnome_stack_installed(std::string& missing) {
    for (const auto& p : stack_programs())
        if (!test_support::on_path(p)) {
            missing = p;
            return false;
        }
    return true;
}

headless_gnome::headless_gnome() {
    // mkdtemp replaces the six X's in place, so the array must be writable; the folder holds the
    // runtime folder, the home and the logs.
    char pattern[] = "/tmp/qm-gnome-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for the GNOME stack");
    dir_ = pattern;
    runtime_dir_ = dir_ + "/run";
    home_ = dir_ + "/home";
    // stop() here removes the temporary folder; nothing has been saved or spawned yet, so it has
    // nothing else to undo.
    if (::mkdir(runtime_dir_.c_str(), 0700) != 0 || ::mkdir(home_.c_str(), 0700) != 0) {
        stop();
        throw std::runtime_error("cannot make the GNOME stack's folders");
    }
    // Each variable is saved as NAME=value, or as a bare NAME when unset, which stop() reads back
    // as an unset.
    for (const char* name : VARIABLES) {
        const char* value = std::getenv(name);
        saved_environment_.push_back(value != nullptr ? std::string(name) + "=" + value : std::string(name));
    }
    // The bus listens on this path; the same address goes into DBUS_SESSION_BUS_ADDRESS, so every
    // later program and this process reach it.
    const std::string bus_path = runtime_dir_ + "/bus";
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_path).c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", WAYLAND_NAME, 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("XDG_CONFIG_HOME");
    try {
        // The bus daemon is spawned while group_ is still -1, so it leads a new process group, and
        // its pid becomes the group that every later program joins.
        group_ = spawn("dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=unix:path=" + bus_path});
        if (!wait_for([&] { return is_socket(bus_path); }, START_TIMEOUT))
            throw std::runtime_error("the session bus did not start");
        // PipeWire's socket pipewire-0 in the runtime folder shows that it is up; WirePlumber is
        // not waited for.
        spawn("pipewire", {"pipewire"});
        if (!wait_for([&] { return is_socket(runtime_dir_ + "/pipewire-0"); }, START_TIMEOUT))
            throw std::runtime_error("PipeWire did not start");
        spawn("wireplumber", {"wireplumber"});
        // The virtual monitor gets the size the tests measure against, 1280x720.
        spawn("mutter", {"mutter", "--headless", "--wayland", "--no-x11", std::string("--wayland-display=") + WAYLAND_NAME,
                         "--virtual-monitor", std::to_string(MONITOR_WIDTH) + "x" + std::to_string(MONITOR_HEIGHT)});
        // mutter counts as ready only once its Wayland socket exists and it owns both D-Bus names
        // that mutter_session and the portal back end call.
        if (!wait_for([&] { return is_socket(runtime_dir_ + "/" + WAYLAND_NAME) && bus_has("org.gnome.Mutter.ScreenCast") &&
                                   bus_has("org.gnome.Mutter.RemoteDesktop"); },
                      START_TIMEOUT))
            throw std::runtime_error("mutter did not start");
        // Copies this process's whole environment into the bus's activation environment, so
        // services the bus starts on demand see the same desktop variables; it must finish before
        // the portals start.
        const pid_t update = spawn("dbus-update-activation-environment",
                                   {"dbus-update-activation-environment", "--all"});
        int status = 0;
        if (!wait_for([&] { return ::waitpid(update, &status, WNOHANG) == update; }, START_TIMEOUT))
            throw std::runtime_error("dbus-update-activation-environment did not finish");
        // Already reaped by the waitpid above, so it is dropped from children_ and stop() does not
        // wait on it again.
        std::erase(children_, update);
        // The GNOME back end is started before the portal itself; the wait below needs both their
        // names on the bus.
        spawn("xdg-desktop-portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"});
        spawn("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"});
        if (!wait_for([&] { return bus_has("org.freedesktop.impl.portal.desktop.gnome") &&
                                   bus_has("org.freedesktop.portal.Desktop"); },
                      START_TIMEOUT))
            throw std::runtime_error("the desktop portal did not start");
    } catch (const std::runtime_error& e) {
        // Read before stop(), which deletes the folder the logs are in.
        const std::string text = logs();
        stop();
        throw std::runtime_error(std::string(e.what()) + "\n" + text);
    }
}

headless_gnome::~headless_gnome() { stop(); }

// Matches by the name given to spawn(); a pid no longer in children_ is skipped, so ending the
// same program twice throws. The program gets SIGTERM and three seconds to exit, then SIGKILL and
// a blocking reap; names_ keeps its entry.
void headless_gnome::end(const std::string& name) {
    for (const auto& [program, pid] : names_) {
        if (program != name || std::find(children_.begin(), children_.end(), pid) == children_.end()) continue;
        ::kill(pid, SIGTERM);
        if (!wait_for([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 3000ms)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::erase(children_, pid);
        return;
    }
    throw std::runtime_error("the stack runs no " + name);
}

// Copies `args` so that argv can hold writable char pointers, ended by the null that posix_spawnp
// needs; args[0] is looked up on PATH.
pid_t headless_gnome::spawn(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin is /dev/null; stdout goes to <name>.log in the stack's folder, truncated at each
    // start, and stderr is a duplicate of stdout.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log_file = dir_ + "/" + name + ".log";
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // One process group for the whole stack, led by the bus daemon, so the
    // services it starts on demand end with the stack too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // A group of 0 puts the child in a new group named by its own pid; this happens only for the
    // first program, the bus daemon.
    posix_spawnattr_setpgroup(&attributes, group_ > 0 ? group_ : 0);
    // An empty signal mask lets the child receive the SIGTERM of stop() and end(), whatever
    // signals the spawning thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, so rc itself is passed to
    // strerror.
    if (rc != 0) throw std::runtime_error("cannot start " + name + ": " + std::strerror(rc));
    children_.push_back(pid);
    names_.emplace_back(name, pid);
    return pid;
}

// Each step checks its own state and clears it, so a second call, as from the destructor after an
// explicit stop, does nothing.
void headless_gnome::stop() {
    if (group_ > 0) {
        ::kill(-group_, SIGTERM);
        // A negative pid signals the whole group, including services the bus started on demand.
        // For up to three seconds, children_ is pruned of every pid that waitpid reports as ended
        // or no longer waitable; any still left get SIGKILL sent to the group and a blocking reap.
        const bool ended = wait_for(
            [&] {
                std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
                return children_.empty();
            },
            3000ms);
        if (!ended) ::kill(-group_, SIGKILL);
        for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
        children_.clear();
        group_ = -1;
    }
    // Restores each variable the constructor overwrote, either setting it back or unsetting it.
    for (const auto& entry : saved_environment_) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos)
            ::unsetenv(entry.c_str());
        else
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    saved_environment_.clear();
    if (!dir_.empty()) {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

// Lists only the variables that are set now, so DISPLAY and XDG_CONFIG_HOME, unset while the stack
// runs, are left out; PATH falls back to /usr/bin:/bin when unset.
std::vector<std::string> headless_gnome::environment() const {
    std::vector<std::string> env;
    for (const char* name : VARIABLES)
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    env.push_back(std::string("PATH=") + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"));
    return env;
}

// Gives each .log file in the folder, in directory order, headed by its name, with its last 15
// lines. A folder already gone yields an empty string, since the error code ends the iteration
// instead of throwing.
std::string headless_gnome::logs() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_, ignored)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        text += "== " + entry.path().filename().string() + "\n";
        for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    }
    return text;
}

} // namespace quillmere::portal_testing
