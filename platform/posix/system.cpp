// The machine's name and the stop request on POSIX systems: SIGTERM, SIGINT
// and SIGHUP pass their number through a pipe to a thread of its own.
#include "platform/system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace quillmere {

namespace {

int signal_pipe[2] = {-1, -1};

// Only write is called here, which is safe inside a signal handler. errno is restored so the
// interrupted code does not see it change.
void pass_signal(int sig) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &number, 1);
    errno = saved;
}

} // namespace

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps the last byte zero, so the text always ends with
    // a NUL.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// Linux limits thread names to 16 bytes including the NUL, hence 15 characters.
void name_this_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void end_on_stop_request(std::function<void()> before_end) {
    // The pipe must exist before the handlers are installed, because the handlers write to its
    // write end.
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the signal pipe");
    std::thread([before_end = std::move(before_end)] {
        unsigned char number = 0;
        while (::read(signal_pipe[0], &number, 1) != 1) {
        }
        // After before_end the default action is restored and the signal raised again, so the
        // process ends by that signal. _exit with 128 plus the number follows in case raise
        // returns.
        if (before_end) before_end();
        std::signal(number, SIG_DFL);
        std::raise(number);
        ::_exit(128 + number);
    }).detach();
    struct sigaction action {};
    action.sa_handler = pass_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (::sigaction(sig, &action, nullptr) != 0) throw std::runtime_error("cannot handle the end signals");
}

// Goes through the same handler and thread as an outside SIGTERM.
void request_stop() { ::kill(::getpid(), SIGTERM); }

void report_start_failure(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace quillmere
