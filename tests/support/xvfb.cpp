#include "tests/support/xvfb.h"

#include "tests/support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillmere::test_support {
namespace {

using namespace std::chrono_literals;

} // namespace

xvfb::xvfb(const std::string& geometry, const std::vector<std::string>& extra_args) {
    // A server that ends before it names its display (seen now and then while
    // other tests' servers start and stop at the same moment) is started again.
    for (int attempt = 1;; ++attempt) {
        if (start(geometry, extra_args)) return;
        if (attempt == 3) throw std::runtime_error("Xvfb did not start");
        std::this_thread::sleep_for(200ms);
    }
}

bool xvfb::start(const std::string& geometry, const std::vector<std::string>& extra_args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for Xvfb");
    // Xvfb writes its display number to this descriptor once it accepts clients.
    constexpr int CHILD_FD = 200;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], CHILD_FD);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Clients reach it only through its abstract socket, which belongs to the
    // network namespace it was started in: an end-to-end test in its own
    // namespace never reaches another test's server that took the same display
    // number after its own went away.
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(CHILD_FD), "-screen", "0", geometry,
                                     "-noreset", "-nolisten", "tcp", "-nolisten", "unix"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c[32];
        const ssize_t n = ::read(fds[0], c, sizeof c);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        number.append(c, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill_server();
        return false;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    return true;
}

xvfb::~xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reaped_within(pid_, 3s)) kill_server();
}

void xvfb::kill_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reaped_within(pid_, 3s);
    pid_ = -1;
    if (name_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove("/tmp/.X" + name_.substr(1) + "-lock", ignored);
    std::filesystem::remove("/tmp/.X11-unix/X" + name_.substr(1), ignored);
}

} // namespace quillmere::test_support
