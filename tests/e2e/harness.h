// End-to-end harness: runs the real program the way a classroom uses it.
// A test binary linked with qm_e2e_main first moves itself into a private
// network namespace (loopback only), so the fixed ports never clash with
// anything else and HOST_IP falls back to 127.0.0.1. Each test then starts a
// private Xvfb and the host with its own HOME and a PATH whose "xdg-open"
// records its argument. Tests of security and control put the host on a
// LAN-like network instead and talk from a device on it (lan.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/tcp_client.h"
#include "tests/support/xvfb.h"

namespace quillmere::e2e {

using namespace std::chrono_literals;

// Moves the calling process into a new network namespace with loopback up.
// Must run before any thread is started. Aborts the test binary on failure.
void enter_private_network();

// A temporary folder removed (with its content) when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A private Xvfb started with -noreset on a free display number.
using virtual_display = test_support::xvfb;

struct host_options {
    // Body of the fake "xdg-open" shell script, run with the argument as $1,
    // after it has recorded $1. Empty: exit 0 at once.
    std::string opener_tail;
    bool install_opener = true;  // false: no "xdg-open" on PATH at all
    bool wait_until_serving = true;
    std::map<std::string, std::string> extra_env;
    // The program to start; empty: program_path() (the one just built).
    std::filesystem::path program;
};

// build/quillmere_host (or options.program) started on `display`. Stopped with SIGTERM (then
// SIGKILL) when the object goes.
class host_process {
public:
    host_process(const virtual_display& display, host_options options = {});
    ~host_process();
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path incoming() const { return home() / "Desktop" / "Quillmere_Incoming"; }
    // What the fake "xdg-open" was given, one entry per start, oldest first.
    std::vector<std::string> opened() const;
    // Waits until `count` openings were recorded; returns them.
    std::vector<std::string> wait_opened(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    // Waits for the process to end; its exit status (as from waitpid), or
    // nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s);
    std::string stderr_text() const;
    void signal(int sig);

private:
    temp_dir home_;
    temp_dir tools_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_status_ = 0;
};

// Path of the program under test.
std::filesystem::path program_path();

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

// Whether something accepts TCP connections on 127.0.0.1:`port` (or where
// the current talk_from scope talks to, lan.h).
bool tcp_port_open(int port);

// ---- HTTP ----
// A blocking TCP connection to 127.0.0.1 with a receive timeout; within a
// talk_from scope (lan.h), from that scope's device to the host's LAN address.
using test_support::http_response;
using test_support::tcp_connection;

// Sends `raw` as is and reads one whole response.
http_response http_raw(const std::string& raw, int port = 5555);
http_response http_get(const std::string& target, const std::map<std::string, std::string>& headers = {},
                       int port = 5555);
http_response http_post(const std::string& target, const std::string& content_type, const std::string& body,
                        const std::map<std::string, std::string>& headers = {}, int port = 5555);
// A multipart/form-data body with one file part; gives the body and sets
// `content_type`.
std::string multipart_body(const std::string& field, const std::string& filename, const std::string& content,
                           std::string& content_type);
// The first whole frame part of "/board-stream" (its head, image and CR LF);
// nothing when the stream ends or stalls for 10 s before one has come.
std::optional<std::string> first_board_part();

// ---- The host seen from outside ----
int thread_count(pid_t pid);  // threads of a process
// The names its threads go by (the kernel's "comm"), sorted.
std::vector<std::string> thread_names(pid_t pid);
// Its threads that serve one HTTP connection each (the HTTP library names
// them "MHD-connection").
int connection_thread_count(pid_t pid);
long resident_kilobytes(pid_t pid); // its resident memory (VmRSS), -1 when gone
int shm_mappings(pid_t pid);  // System V shared memory segments it has attached
// The process ids of its children, zombies included.
std::vector<pid_t> child_processes(pid_t pid);
// Names of the entries of `folder`, sorted; none when it does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// Whether an unfinished upload's temporary file (".part") lies in `folder`.
bool any_temp_file(const std::filesystem::path& folder);
std::string file_content(const std::filesystem::path& path);

// ---- UDP ----
// From the board to 127.0.0.1, or as the current talk_from scope says (lan.h).
void send_datagram(const std::string& payload, int port = 5556);

// ---- X server ----
struct point {
    int x = 0;
    int y = 0;
    bool operator==(const point&) const = default;
};
// Where the pointer stands on `display`.
point pointer_position(const std::string& display);
// Moves the pointer directly on the X server (as the local mouse would).
void warp_pointer(const std::string& display, int x, int y);
// Waits until the pointer stands at `expected`; returns where it stood last.
point wait_pointer(const std::string& display, point expected, std::chrono::milliseconds timeout = 3s);

} // namespace quillmere::e2e
