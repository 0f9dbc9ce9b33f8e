#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "e2e harness: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::abort();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
        errno = rc;
        fail("cannot start " + argv[0]);
    }
    return pid;
}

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

void stop_process(pid_t pid, int first_signal) {
    if (pid <= 0) return;
    ::kill(pid, first_signal);
    if (!wait_pid(pid, 3s)) {
        ::kill(pid, SIGKILL);
        wait_pid(pid, 3s);
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// An owned Xlib connection for the test's own look at the X server.
struct x_connection {
    Display* display;
    explicit x_connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {
        if (display == nullptr) throw std::runtime_error("cannot open display " + name);
    }
    ~x_connection() { XCloseDisplay(display); }
};

} // namespace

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

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

virtual_display::virtual_display(const std::string& geometry, const std::vector<std::string>& extra_args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe");
    constexpr int CHILD_FD = 200;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], CHILD_FD);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(CHILD_FD), "-screen", "0", geometry,
                                     "-noreset", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn(argv, {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c[32];
        ssize_t n = ::read(fds[0], c, sizeof c);
        if (n <= 0) break;
        number.append(c, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) fail("Xvfb did not start");
    name_ = ":" + number.substr(0, number.find('\n'));
}

virtual_display::~virtual_display() { stop_process(pid_, SIGTERM); }

void virtual_display::kill_server() {
    stop_process(pid_, SIGKILL);
    pid_ = -1;
    std::error_code ignored;
    std::filesystem::remove("/tmp/.X" + name_.substr(1) + "-lock", ignored);
    std::filesystem::remove("/tmp/.X11-unix/X" + name_.substr(1), ignored);
}

std::filesystem::path program_path() { return QM_HOST_PROGRAM; }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool tcp_port_open(int port) {
    tcp_connection c(port, 1s);
    return c.connected();
}

host_process::host_process(const virtual_display& display, host_options options) {
    std::filesystem::path log = tools_.path() / "opened.log";
    if (options.install_opener) {
        std::filesystem::path opener = tools_.path() / "xdg-open";
        std::ofstream script(opener);
        script << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n"
               << options.opener_tail << "\nexit 0\n";
        script.close();
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    std::map<std::string, std::string> vars = {
        {"HOME", home().string()}, {"PATH", tools_.path().string()}, {"DISPLAY", display.name()}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) vars[name] = value;
    for (const auto& [name, value] : options.extra_env) vars[name] = value;
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);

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

host_process::~host_process() {
    if (!exited_) stop_process(pid_, SIGTERM);
}

std::vector<std::string> host_process::opened() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(tools_.path() / "opened.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> host_process::wait_opened(std::size_t count, std::chrono::milliseconds timeout) const {
    wait_until([&] { return opened().size() >= count; }, timeout);
    return opened();
}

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

void host_process::signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
}

// ---- TCP and HTTP ----

tcp_connection::tcp_connection(int port, std::chrono::milliseconds timeout) : timeout_(timeout) {
    // From the board to 127.0.0.1, or as a talk_from scope says (lan.h).
    fd_ = client_socket(SOCK_STREAM);
    if (fd_ < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, client_target().c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

tcp_connection::~tcp_connection() {
    if (fd_ >= 0) ::close(fd_);
}

tcp_connection::tcp_connection(tcp_connection&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), buffer_(std::move(other.buffer_)), chunked_(other.chunked_),
      chunk_left_(other.chunk_left_) {
    other.fd_ = -1;
}

bool tcp_connection::send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

bool tcp_connection::fill() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::string tcp_connection::read_some() {
    if (buffer_.empty() && !fill()) return "";
    std::string out;
    out.swap(buffer_);
    return out;
}

bool tcp_connection::read_exact(std::size_t n, std::string& out) {
    while (buffer_.size() < n)
        if (!fill()) return false;
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

bool tcp_connection::read_head(http_response& head) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return false;
    std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    if (line.rfind("HTTP/", 0) != 0 || line.size() < 12) return false;
    head.status = std::atoi(line.c_str() + 9);
    head.headers.clear();
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        head.headers[lower(line.substr(0, colon))] = value;
    }
    auto te = head.headers.find("transfer-encoding");
    chunked_ = te != head.headers.end() && lower(te->second).find("chunked") != std::string::npos;
    chunk_left_ = 0;
    return true;
}

bool tcp_connection::next_body_byte(char& c) {
    if (!chunked_) {
        if (buffer_.empty() && !fill()) return false;
        c = buffer_[0];
        buffer_.erase(0, 1);
        return true;
    }
    if (chunk_left_ == 0) {
        std::size_t eol;
        // A chunk after the first is preceded by the CR LF ending the previous one.
        for (;;) {
            while ((eol = buffer_.find("\r\n")) == std::string::npos)
                if (!fill()) return false;
            if (eol == 0) {
                buffer_.erase(0, 2);
                continue;
            }
            break;
        }
        chunk_left_ = std::strtoul(buffer_.substr(0, eol).c_str(), nullptr, 16);
        buffer_.erase(0, eol + 2);
        if (chunk_left_ == 0) return false; // last chunk: the body ended
    }
    if (buffer_.empty() && !fill()) return false;
    c = buffer_[0];
    buffer_.erase(0, 1);
    --chunk_left_;
    return true;
}

bool tcp_connection::read_stream(std::size_t n, std::string& out) {
    if (!chunked_) return read_exact(n, out);
    out.reserve(out.size() + n);
    while (n > 0) {
        if (chunk_left_ > 0) {
            while (buffer_.empty())
                if (!fill()) return false;
            std::size_t take = std::min({n, chunk_left_, buffer_.size()});
            out.append(buffer_, 0, take);
            buffer_.erase(0, take);
            chunk_left_ -= take;
            n -= take;
            continue;
        }
        char c;
        if (!next_body_byte(c)) return false;
        out.push_back(c);
        --n;
    }
    return true;
}

bool tcp_connection::read_stream_until(const std::string& marker, std::string& out) {
    std::size_t start = out.size();
    for (;;) {
        if (!read_stream(1, out)) return false;
        if (out.size() - start >= marker.size() &&
            out.compare(out.size() - marker.size(), marker.size(), marker) == 0)
            return true;
    }
}

bool tcp_connection::read_body(http_response& response) {
    if (chunked_) {
        char c;
        while (next_body_byte(c)) response.body.push_back(c);
        return true;
    }
    auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
        return read_exact(std::strtoull(length->second.c_str(), nullptr, 10), response.body);
    }
    while (fill()) {
    }
    response.body += buffer_;
    buffer_.clear();
    return true;
}

void tcp_connection::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void tcp_connection::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

http_response http_raw(const std::string& raw, int port) {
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

http_response http_post(const std::string& target, const std::string& content_type, const std::string& body,
                        const std::map<std::string, std::string>& headers, int port) {
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + client_target() + ":" + std::to_string(port) +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    return http_raw(head + header_lines(headers) + "\r\n" + body, port);
}

std::string multipart_body(const std::string& field, const std::string& filename, const std::string& content,
                           std::string& content_type) {
    const std::string boundary = "----quillmere-test-boundary-7d3f9a";
    content_type = "multipart/form-data; boundary=" + boundary;
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

int thread_count(pid_t pid) {
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

long resident_kilobytes(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

int shm_mappings(pid_t pid) {
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/SYSV") != std::string::npos) ++count;
    return count;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool any_temp_file(const std::filesystem::path& folder) {
    const auto names = names_in(folder);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); });
}

std::string file_content(const std::filesystem::path& path) { return read_file(path); }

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

point pointer_position(const std::string& display) {
    x_connection x(display);
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(x.display, DefaultRootWindow(x.display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

void warp_pointer(const std::string& display, int x_pos, int y_pos) {
    x_connection x(display);
    XWarpPointer(x.display, None, DefaultRootWindow(x.display), 0, 0, 0, 0, x_pos, y_pos);
    XSync(x.display, False);
}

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
