/*
 * Provides the end-to-end harness's helpers for processes, files, networking and the X server.
 * host_process makes a temporary HOME and a tools folder holding a recording "xdg-open" script and
 * the child's captured output. It starts the program there with posix_spawnp under a small fixed
 * environment and can poll until port 5555 accepts connections. wait_exit remembers the reaped
 * status, so the destructor stops only a process still running. The HTTP and UDP helpers address
 * client_target() and get sockets from the current talk_from scope, and the /proc and Xlib readers
 * inspect the running host from outside.
 */
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillmere::e2e {
namespace {

// Prints the message with the current errno text and then aborts the whole test binary, so a
// broken setup ends the run instead of reaching a test.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "e2e harness: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::abort();
}

// Reads the whole file as bytes. A missing or unreadable file yields an empty string, which the
// /proc readers below take as a process or thread that is gone.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds null-terminated argv and envp arrays that point into the caller's strings, which
// therefore must outlive the call. An empty env passes this process's own environment through.
// posix_spawnp looks argv[0] up on this process's PATH, not on the one given in env.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), env.empty() ? environ : envp.data());
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno, so the number is copied
        // there for fail to print.
        errno = rc;
        fail("cannot start " + argv[0]);
    }
    return pid;
}

// Polls waitpid with WNOHANG every 5 ms. It returns the raw status once the child is reaped, and
// nothing on timeout or when waitpid fails, for example because the pid was reaped already. With a
// 0 ms timeout it checks exactly once.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Gives the process 3 s to end after first_signal, then sends SIGKILL and waits up to 3 s more.
// Either wait also reaps the process. Non-positive pids are skipped because kill would then signal
// a process group or every process.
void stop_process(pid_t pid, int first_signal) {
    if (pid <= 0) return;
    ::kill(pid, first_signal);
    if (!wait_pid(pid, 3s)) {
        ::kill(pid, SIGKILL);
        wait_pid(pid, 3s);
    }
}

// An owned Xlib connection for the test's own look at the X server.
struct x_connection {
    Display* display;
    // Construction throws rather than keep a null Display, so the destructor and users never test
    // for one.
    explicit x_connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {
        if (display == nullptr) throw std::runtime_error("cannot open display " + name);
    }
    ~x_connection() { XCloseDisplay(display); }
};

} // namespace

// A new network namespace has only a loopback interface, and that interface starts down. Its flags
// are read and written back with IFF_UP and IFF_RUNNING added, so the other flags stay as they
// were. Any UDP socket serves as the handle for these interface ioctls.
void enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) fail("cannot enter a private network namespace (run the tests as root)");
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) fail("cannot make a socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("cannot read the loopback flags");
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("cannot bring loopback up");
    ::close(fd);
}

// mkdtemp fills in the trailing XXXXXX in place and creates the folder, so path_ takes the
// filled-in pattern. Failure aborts the binary.
temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    path_ = pattern;
}

// Errors are swallowed so the destructor never throws, and a folder that is already gone counts as
// no error.
temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path program_path() { return QM_HOST_PROGRAM; }

// The condition is always evaluated at least once, even with a zero timeout, and it is checked
// again right before the deadline is tested.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Makes one connection attempt, allowed up to 1 s, to the address the current talk_from scope
// gives.
bool tcp_port_open(int port) {
    tcp_connection c(port, 1s);
    return c.connected();
}

// The fake opener appends its first argument as one line to opened.log, then runs opener_tail. The
// script sets its own PATH so the tail can use ordinary commands, because the host's PATH holds
// only the tools folder. With an empty tail, the script just records the argument and exits 0.
host_process::host_process(const virtual_display& display, host_options options) {
    std::filesystem::path log = tools_.path() / "opened.log";
    if (options.install_opener) {
        std::filesystem::path opener = tools_.path() / "xdg-open";
        std::ofstream script(opener);
        script << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n"
               << options.opener_tail << "\nexit 0\n";
        script.close();
        // owner_all replaces the mode with read, write and execute for the owner only, which makes
        // the script runnable.
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    // The environment is built from scratch: its own HOME, a PATH holding only the tools folder,
    // and the display. Sanitizer options are copied from this process. The map keeps one value per
    // name, so extra_env, inserted last, overrides any of these.
    std::map<std::string, std::string> vars = {
        {"HOME", home().string()}, {"PATH", tools_.path().string()}, {"DISPLAY", display.name()}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) vars[name] = value;
    for (const auto& [name, value] : options.extra_env) vars[name] = value;
    // env is never empty here, so spawn uses it and never hands the child this process's environ.
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);

    // Standard input comes from /dev/null. Standard output and standard error go to files in the
    // tools folder, truncated on each start, which stderr_text reads back.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = (tools_.path() / "stdout.txt").string();
    std::string err = (tools_.path() / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::filesystem::path program = options.program.empty() ? program_path() : options.program;
    pid_ = spawn({program.string()}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);

    // Serving means port 5555 accepts a connection. wait_exit(0ms) reaps a host that has ended,
    // which sets exited_ and stops the wait early instead of polling for 20 s. Either failure only
    // prints the captured stderr, leaving the test to notice through its own checks.
    if (options.wait_until_serving) {
        bool serving = wait_until(
            [&] {
                if (wait_exit(0ms)) return true;
                return tcp_port_open(5555);
            },
            20s);
        if (!serving || exited_) {
            std::fprintf(stderr, "e2e harness: the host did not start serving; stderr: %s\n", stderr_text().c_str());
        }
    }
}

// Skips a host already reaped through wait_exit, because its pid may since belong to another
// process.
host_process::~host_process() {
    if (!exited_) stop_process(pid_, SIGTERM);
}

// The log appears only with the first opening. Until then read_file gives an empty string and the
// list is empty.
std::vector<std::string> host_process::opened() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(tools_.path() / "opened.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The wait's result is ignored, so on timeout the caller gets the openings recorded so far, fewer
// than count, and has to compare the count itself.
std::vector<std::string> host_process::wait_opened(std::size_t count, std::chrono::milliseconds timeout) const {
    wait_until([&] { return opened().size() >= count; }, timeout);
    return opened();
}

// The status is remembered once the process is reaped, because a second waitpid on that pid would
// fail. A timeout leaves exited_ false, so later calls wait again.
std::optional<int> host_process::wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return exit_status_;
    auto status = wait_pid(pid_, timeout);
    if (status) {
        exited_ = true;
        exit_status_ = *status;
    }
    return status;
}

std::string host_process::stderr_text() const { return read_file(tools_.path() / "stderr.txt"); }

// Sends nothing once the process is reaped, so the signal cannot reach a process that reused the
// pid.
void host_process::signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
}

// ---- TCP and HTTP ----

http_response http_raw(const std::string& raw, int port) {
    // Returns the response as default-constructed when connecting or sending fails. A head that
    // cannot be read gets status 0, and the body is read only after a good head.
    http_response response;
    tcp_connection c(port, 10s);
    if (!c.connected() || !c.send_all(raw)) return response;
    if (!c.read_head(response)) {
        response.status = 0;
        return response;
    }
    c.read_body(response);
    return response;
}

namespace {
// Each header becomes "Name: value" plus CR LF, ordered by name as the map holds them. The callers
// add the blank line that ends the head.
std::string header_lines(const std::map<std::string, std::string>& headers) {
    std::string text;
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text;
}
} // namespace

http_response http_get(const std::string& target, const std::map<std::string, std::string>& headers, int port) {
    return http_raw("GET " + target + " HTTP/1.1\r\nHost: " + client_target() + ":" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + header_lines(headers) + "\r\n",
                    port);
}

// Content-Length is body's size in bytes. Content-Type is left out when empty, so a test can send
// a body without one.
http_response http_post(const std::string& target, const std::string& content_type, const std::string& body,
                        const std::map<std::string, std::string>& headers, int port) {
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + client_target() + ":" + std::to_string(port) +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    return http_raw(head + header_lines(headers) + "\r\n" + body, port);
}

// One file part between the opening and the closing boundary lines, with the part's own
// Content-Type always application/octet-stream. The boundary is fixed, so content holding that
// line would end the part early.
std::string multipart_body(const std::string& field, const std::string& filename, const std::string& content,
                           std::string& content_type) {
    const std::string boundary = "----quillmere-test-boundary-7d3f9a";
    content_type = "multipart/form-data; boundary=" + boundary;
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

// Asks for the stream over HTTP/1.0 and reads until the delimiter that opens the second part
// appears. Because the search covers all of data after each read, a delimiter split across two
// reads is still found. The result keeps everything before the delimiter plus its leading CR LF,
// so "...IMAGE\r\n--frame\r\n" yields "...IMAGE\r\n".
std::optional<std::string> first_board_part() {
    tcp_connection viewer(5555, 10s);
    viewer.send_all("GET /board-stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    http_response head;
    if (!viewer.read_head(head)) return std::nullopt;
    std::string data;
    const std::string next = "\r\n--frame\r\n";
    while (data.find(next) == std::string::npos) {
        std::string more = viewer.read_some();
        if (more.empty()) return std::nullopt;
        data += more;
    }
    return data.substr(0, data.find(next) + 2);
}

// Counts the entries of /proc/<pid>/task, one per thread. A process that is gone makes the opening
// fail, and the count is 0.
int thread_count(pid_t pid) {
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

// comm ends with a newline, which is cut off. Sorting gives a stable order for comparisons.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = read_file(it->path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.empty()) names.push_back(name); // a thread that ended meanwhile has none
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Counts exact name matches only.
int connection_thread_count(pid_t pid) {
    const std::vector<std::string> names = thread_names(pid);
    return static_cast<int>(std::count(names.begin(), names.end(), "MHD-connection"));
}

// A line such as "VmRSS:   12345 kB" yields 12345, because atol skips the spaces after the
// 6-character key and stops at " kB". A missing file, or a status without that line, gives -1.
long resident_kilobytes(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

// Counts each line of the memory map whose path holds "/SYSV", so one attached segment counts once
// per mapping line it has.
int shm_mappings(pid_t pid) {
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/SYSV") != std::string::npos) ++count;
    return count;
}

// Scans every all-digit /proc entry and reads the parent id from its stat. Parsing starts after
// the last ")", so "42 (a) b) S 7 ..." leaves " S 7 ...", giving state 'S' and parent 7. A process
// that ended during the scan has an empty stat and is skipped.
std::vector<pid_t> child_processes(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (command) state ppid ...": the command may hold spaces and ")".
        const std::string stat = read_file(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent && parent == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// A missing folder sets ec on opening, so the loop never runs and the list is empty.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Looks only at names directly in folder, not in subfolders.
bool any_temp_file(const std::filesystem::path& folder) {
    const auto names = names_in(folder);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); });
}

std::string file_content(const std::filesystem::path& path) { return read_file(path); }

// The socket comes from the current scope (the board's own, or one in a device's namespace) and
// goes to the address client_target() gives. sendto's result is not checked, so a datagram that is
// not delivered is not reported.
void send_datagram(const std::string& payload, int port) {
    int fd = client_socket(SOCK_DGRAM);
    if (fd < 0) fail("cannot make a datagram socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, client_target().c_str(), &sa.sin_addr);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
}

// Opens its own X connection for each call and closes it on return. The result is in root-window
// coordinates.
point pointer_position(const std::string& display) {
    x_connection x(display);
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(x.display, DefaultRootWindow(x.display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

// XSync waits until the server has processed the warp, so the pointer has moved before the
// connection closes.
void warp_pointer(const std::string& display, int x_pos, int y_pos) {
    x_connection x(display);
    XWarpPointer(x.display, None, DefaultRootWindow(x.display), 0, 0, 0, 0, x_pos, y_pos);
    XSync(x.display, False);
}

// last keeps the most recent reading, so on timeout the caller learns where the pointer actually
// stood. Each poll opens a new connection.
point wait_pointer(const std::string& display, point expected, std::chrono::milliseconds timeout) {
    point last;
    wait_until(
        [&] {
            last = pointer_position(display);
            return last == expected;
        },
        timeout);
    return last;
}

} // namespace quillmere::e2e
