// Desktop launching on POSIX desktops other than macOS: "xdg-open", looked up on
// the executable search path and started without a shell.
#include "platform/launch.h"
#include "platform/system.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillmere {

namespace {

constexpr const char* OPENER = "xdg-open";

// Spawn attributes that give the opener a clean signal state: nothing blocked
// and the usual dispositions, whatever the host's threads have set.
class spawn_attributes {
public:
    spawn_attributes() {
        if (::posix_spawnattr_init(&attributes_) != 0) throw std::runtime_error("cannot prepare to start a program");
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~spawn_attributes() { ::posix_spawnattr_destroy(&attributes_); }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Starts `OPENER argument`; the process id, or the error number.
pid_t start_opener(const std::string& argument, int& error) {
    spawn_attributes attributes;
    std::string program = OPENER;
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    error = ::posix_spawnp(&pid, OPENER, nullptr, attributes.get(), argv, environ);
    return error == 0 ? pid : -1;
}

void wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Whether a started opener has exited (and been reaped).
struct opener_exit {
    std::mutex mutex;
    std::condition_variable exited;
    bool done = false;
};

} // namespace

bool open_url(const std::string& url) {
    int error = 0;
    const pid_t pid = start_opener(url, error);
    if (pid < 0) return false;
    try {
        std::thread([pid] {
            name_this_thread(OPENER_WAIT_THREAD);
            wait_for(pid);
        }).detach();
    } catch (const std::system_error&) {
        wait_for(pid); // no thread to spare: reap it here rather than leave a zombie
    }
    return true;
}

void open_file(const std::filesystem::path& file) {
    int error = 0;
    const pid_t pid = start_opener(file.string(), error);
    if (pid < 0) throw std::runtime_error(std::string("cannot start ") + OPENER + ": " + std::strerror(error));
    // A waiter reaps the opener whenever it exits; this call waits for that
    // at most OPENER_WAIT, since an opener may run the application itself
    // until the document is closed.
    std::shared_ptr<opener_exit> state;
    try {
        state = std::make_shared<opener_exit>();
        std::thread([pid, state] {
            name_this_thread(OPENER_WAIT_THREAD);
            wait_for(pid);
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->exited.notify_all();
        }).detach();
    } catch (const std::exception&) {
        wait_for(pid); // no thread to spare: wait here rather than leave a zombie
        return;
    }
    std::unique_lock lock(state->mutex);
    state->exited.wait_for(lock, OPENER_WAIT, [&state] { return state->done; });
}

} // namespace quillmere
