/*
 * Starts a headless sway in a new folder under /tmp that holds its config, its log and its runtime
 * folder, and waits until it is up. Sway is spawned through setpriv, so it gets a parent-death
 * SIGTERM and, under root, fixed unprivileged ids. The constructor polls the runtime folder for a
 * "wayland-" socket for up to 15 s and fails early if sway exits. Each failure calls stop() before
 * throwing; the destructor calls it too, so the child and the folder are both cleaned up. use()
 * then points this process at the socket.
 */
#include "tests/wayland/headless_sway.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/processes.h"

extern char** environ;

namespace quillmere::wayland_testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The unprivileged ids sway runs under when the test runs as root.
constexpr uid_t SWAY_UID = 1500;
constexpr gid_t SWAY_GID = 1500;

} // namespace

bool sway_installed() { return test_support::on_path("sway"); }

headless_sway::headless_sway(int outputs, const std::string& extra_config) {
    char pattern[] = "/tmp/qm-sway-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for sway");
    // dir_ is set before any later failure, so each stop() on an error path removes the folder
    // that mkdtemp made.
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    runtime_dir_ = dir_ + "/run";
    const bool root = ::geteuid() == 0;
    // Under root the runtime folder is handed to SWAY_UID/SWAY_GID, so that sway, running as those
    // ids, can create its socket and lock file in it.
    if (::mkdir(runtime_dir_.c_str(), 0700) != 0 || (root && ::chown(runtime_dir_.c_str(), SWAY_UID, SWAY_GID) != 0))
    {
        // pid_ is still -1 here, so stop() only removes the folder.
        stop();
        throw std::runtime_error("cannot make sway's runtime folder");
    }
    const std::string config = dir_ + "/config";
    {
        std::ofstream file(config);
        file << "output HEADLESS-1 mode 1920x1080 position 0 0\n";
        // Extra outputs are placed in a row. For outputs = 3, HEADLESS-2 is at x = 1920 and
        // HEADLESS-3 at 1920 + 1280 = 3200. With outputs <= 1 no line is added.
        for (int i = 2; i <= outputs; ++i)
            file << "output HEADLESS-" << i << " mode 1280x720 position " << 1920 + (i - 2) * 1280 << " 0\n";
        file << "xwayland disable\n"
                "default_border none\n"
                "focus_follows_mouse no\n"
             << extra_config << "\n";
    }
    ::chmod(config.c_str(), 0644);

    // Sway ends with the test process, also when that one crashes (the
    // parent-death signal is set after the change of user, which clears it).
    std::vector<std::string> args;
    // Under root the argv becomes "setpriv --reuid=1500 --regid=1500 --clear-groups setpriv
    // --pdeathsig TERM sway -c <config>", so the inner setpriv sets the signal as the new user.
    if (root) args = {"setpriv", "--reuid=" + std::to_string(SWAY_UID), "--regid=" + std::to_string(SWAY_GID), "--clear-groups"};
    args.insert(args.end(), {"setpriv", "--pdeathsig", "TERM"});
    args.insert(args.end(), {"sway", "-c", config});
    std::vector<char*> argv;
    // The pointers point into args, which must stay alive until posix_spawnp has run.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment is built from scratch: only these variables and PATH. PATH falls
    // back to "/usr/bin:/bin" when this process has none.
    std::vector<std::string> env_strings = {"XDG_RUNTIME_DIR=" + runtime_dir_, "WLR_BACKENDS=headless",
                                            "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs),
                                            "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                                            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdin comes from /dev/null, and stdout and stderr both go to a freshly
    // truncated sway.log, which log() reads back.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log_file = dir_ + "/sway.log";
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawnp searches PATH for argv[0] (setpriv). It returns an error number instead of
    // setting errno, hence strerror(rc).
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        stop();
        throw std::runtime_error(std::string("cannot start sway: ") + std::strerror(rc));
    }
    // Up once its socket is there (the lock file comes first).
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (socket_.empty() && std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        // The error_code overload makes a folder that cannot be read give an empty pass instead of
        // an exception.
        for (const auto& entry : fs::directory_iterator(runtime_dir_, ignored)) {
            const std::string name = entry.path().filename();
            // Only the socket's name is kept, not its path. The is_socket check skips the
            // "wayland-N.lock" file, which appears first.
            if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) socket_ = name;
        }
        int status = 0;
        // WNOHANG reaps sway if it has already exited. pid_ is then cleared so stop() signals no
        // reused pid, and the log is read before stop() deletes it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string text = log();
            stop();
            throw std::runtime_error("sway ended at start: " + text);
        }
        if (socket_.empty()) std::this_thread::sleep_for(10ms);
    }
    if (socket_.empty()) {
        stop();
        throw std::runtime_error("sway did not start");
    }
}

headless_sway::~headless_sway() { stop(); }

// stop() can be called again safely, because pid_ and dir_ are reset. SIGKILL follows only when
// reaped_within reports that the SIGTERM'd child was not reaped within 3 s.
void headless_sway::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!test_support::reaped_within(pid_, 3s)) {
            ::kill(pid_, SIGKILL);
            test_support::reaped_within(pid_, 3s);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

// use() overwrites both variables for the whole process. Clients that connect afterwards, such as
// a test_window connecting to the default display, reach this compositor.
void headless_sway::use() const {
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
}

// Reads the whole log. When the file is missing, the result is an empty string.
std::string headless_sway::log() const {
    std::ifstream in(dir_ + "/sway.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace quillmere::wayland_testing
