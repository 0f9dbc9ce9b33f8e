/*
 * Gives tests a LAN-like network. Each lan_device uses the ip command to create a named network
 * namespace joined to the board's namespace by a veth pair on 10.200.<subnet>.0/24, with the board
 * at .1 and the device at .2, and removes both when it goes. A talk_from scope sets process-wide
 * state, guarded by a mutex, that names the device or the board address which client_socket and
 * client_target hand out. On first use it routes test_support's connections through those two
 * functions, so the harness's helpers follow the innermost scope. approve drives the
 * device-approval flow from both sides.
 */
#include "tests/e2e/lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillmere::e2e {
namespace {

// Runs a program with `args` (no shell), its output thrown away; true when
// it exits with status 0.
bool run(const std::vector<std::string>& args) {
    // Discards standard output and standard error and waits for the command with no time limit.
    // Returns false for a spawn failure, a failed wait, death by signal or a non-zero exit status.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The message lists every argument followed by a space, for example "command failed: ip link set
// qmlan3 up ".
void must_run(const std::vector<std::string>& args) {
    if (run(args)) return;
    std::string line;
    for (const std::string& a : args) line += a + " ";
    throw std::runtime_error("command failed: " + line);
}

sockaddr_in ipv4(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// Makes a socket in the namespace `ns_fd` from the calling thread, which
// steps in and back out at once.
int socket_in(int ns_fd, int type) {
    // setns switches only the calling thread, so other threads keep making sockets in the board's
    // namespace. The socket stays in the device's namespace after the thread leaves. The handle to
    // the thread's own namespace is opened first so that it can return.
    int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) return -1;
    int result = -1;
    // When entering the device's namespace fails, result stays -1.
    if (::setns(ns_fd, CLONE_NEWNET) == 0) {
        result = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (::setns(own, CLONE_NEWNET) != 0) {
            // The thread could not come back: it must not go on making the
            // board's sockets in a device's namespace.
            std::fprintf(stderr, "e2e lan: cannot return to the board's namespace\n");
            std::abort();
        }
    }
    ::close(own);
    return result;
}

// The current talk_from scope.
std::mutex client_mutex;
// Null means no device, so sockets are made in the board's own namespace.
const lan_device* client_device = nullptr;
std::string client_address = "127.0.0.1";

} // namespace

lan_device::lan_device(int subnet, bool default_route)
    : host_address("10.200." + std::to_string(subnet) + ".1"),
      device_address("10.200." + std::to_string(subnet) + ".2"),
      ns_("qm-" + std::to_string(::getpid()) + "-" + std::to_string(subnet)),
      link_("qmlan" + std::to_string(subnet)) {
    try {
        must_run({"ip", "netns", "add", ns_});
        // The veth's far end, named dev0, is created directly inside the device's namespace.
        must_run({"ip", "link", "add", link_, "type", "veth", "peer", "name", "dev0", "netns", ns_});
        must_run({"ip", "addr", "add", host_address + "/24", "dev", link_});
        must_run({"ip", "link", "set", link_, "up"});
        must_run({"ip", "-n", ns_, "addr", "add", device_address + "/24", "dev", "dev0"});
        must_run({"ip", "-n", ns_, "link", "set", "dev0", "up"});
        must_run({"ip", "-n", ns_, "link", "set", "lo", "up"});
        // Makes the device the board's gateway for any destination without a more specific route.
        if (default_route) must_run({"ip", "route", "add", "default", "via", device_address, "dev", link_});
        // "ip netns add" makes the namespace a file under /run/netns, and holding it open gives
        // setns a handle.
        ns_fd_ = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd_ < 0) throw std::runtime_error("cannot open the namespace " + ns_);
    } catch (...) {
        remove();
        throw;
    }
}

lan_device::~lan_device() {
    if (ns_fd_ >= 0) ::close(ns_fd_);
    remove();
}

// Uses run rather than must_run, so deleting something never made fails quietly. Deleting one veth
// end also removes its peer dev0.
void lan_device::remove() const {
    run({"ip", "link", "del", link_});
    run({"ip", "netns", "del", ns_});
}

// Turns socket_in's -1 into an exception naming the namespace; client_socket turns it back into
// -1.
int lan_device::make_socket(int type) const {
    int fd = socket_in(ns_fd_, type);
    if (fd < 0) throw std::runtime_error("cannot make a socket in " + ns_);
    return fd;
}

void lan_device::add_addresses(const std::vector<std::string>& addresses, const std::string& host_route) const {
    temp_dir dir;
    std::filesystem::path batch = dir.path() / "addresses";
    {
        std::ofstream out(batch);
        for (const std::string& a : addresses) out << "addr add " << a << "/32 dev dev0\n";
    }
    must_run({"ip", "-n", ns_, "-batch", batch.string()});
    must_run({"ip", "route", "add", host_route, "dev", link_});
}

void lan_device::send_datagram_from(const std::string& source, const std::string& payload, int port) const {
    int fd = make_socket(SOCK_DGRAM);
    sockaddr_in to = ipv4(host_address, port);
    // The source address goes with the datagram (IP_PKTINFO).
    iovec data{const_cast<char*>(payload.data()), payload.size()};
    // Aligned for cmsghdr and sized for exactly one in_pktinfo message. It starts zeroed, so
    // ipi_ifindex stays 0 and routing picks the interface.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // When sending, IP_PKTINFO's ipi_spec_dst sets the datagram's source address, which may be one
    // added with add_addresses.
    in_pktinfo info{};
    ::inet_pton(AF_INET, source.c_str(), &info.ipi_spec_dst);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ::sendmsg(fd, &message, 0);
    ::close(fd);
}

namespace {
// The harness's connections (test_support::tcp_connection) follow the scopes.
void route_harness_connections() {
    // call_once sets the routing up once per process, however many scopes are opened and from
    // whichever thread.
    static std::once_flag once;
    std::call_once(once, [] { test_support::route_connections({client_socket, client_target}); });
}
} // namespace

// Saves the outer scope so scopes nest, and destruction restores it; scopes must therefore end in
// the reverse order they began. client_address becomes the board's address on this device's link.
talk_from::talk_from(const lan_device& device) {
    route_harness_connections();
    std::lock_guard lock(client_mutex);
    previous_device_ = client_device;
    previous_address_ = client_address;
    client_device = &device;
    client_address = device.host_address;
}

// Talks from the board's own namespace to one of its addresses; no device is involved.
talk_from::talk_from(const std::string& board_address) {
    route_harness_connections();
    std::lock_guard lock(client_mutex);
    previous_device_ = client_device;
    previous_address_ = client_address;
    client_device = nullptr;
    client_address = board_address;
}

talk_from::~talk_from() {
    std::lock_guard lock(client_mutex);
    client_device = previous_device_;
    client_address = previous_address_;
}

// The device pointer is copied under the lock, but the socket is made after releasing it, so the
// device must outlive every scope that names it. Failures give -1, like socket().
int client_socket(int type) {
    const lan_device* device = nullptr;
    {
        std::lock_guard lock(client_mutex);
        device = client_device;
    }
    if (device == nullptr) return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    try {
        return device->make_socket(type);
    } catch (const std::runtime_error&) {
        return -1;
    }
}

std::string client_target() {
    std::lock_guard lock(client_mutex);
    return client_address;
}

std::string server_url(const std::string& address) { return "http://" + address + ":5555"; }

// Returns an empty string on success and a description otherwise, so a test can assert on it. With
// an empty board_address the board is addressed as device.host_address.
std::string approve(const host_process& host, const lan_device& device, const std::string& board_address) {
    const std::string board = board_address.empty() ? device.host_address : board_address;
    const std::string devices_url = server_url(board) + "/devices";
    auto prompts = [&] {
        auto opened = host.opened();
        return std::count(opened.begin(), opened.end(), devices_url);
    };
    const auto prompts_before = prompts();
    {
        talk_from tablet(device);
        // 403 means the request is now pending. 400 is taken to mean the device is already
        // approved, and approve returns at once.
        const int asked = http_get("/connect").status;
        if (asked == 400) return ""; // approved already
        if (asked != 403) return "the device's request got " + std::to_string(asked);
    }
    // A prompt is due unless the browser was asked less than ten seconds ago;
    // the teacher can open the page either way.
    wait_until([&] { return prompts() > prompts_before; }, 2s);

    // From here on the requests come from the board itself. Host, and later Origin, match
    // server_url(board).
    talk_from board_browser(board);
    const std::string host_line = "Host: " + board + ":5555\r\n";
    http_response page = http_raw("GET /devices HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n");
    if (page.status != 200) return "the devices page got " + std::to_string(page.status);
    if (page.body.find("Allow " + device.device_address + " to control") == std::string::npos)
        return "the devices page does not list " + device.device_address;
    const std::string marker = "name=\"secret\" value=\"";
    std::size_t at = page.body.find(marker);
    if (at == std::string::npos) return "the devices page carries no secret";
    at += marker.size();
    // The secret runs from the end of the marker to the next double quote, so value="abc" gives
    // abc.
    const std::string secret = page.body.substr(at, page.body.find('"', at) - at);
    const std::string form = "secret=" + secret + "&address=" + device.device_address + "&action=allow";
    http_response tapped = http_raw("POST /devices HTTP/1.1\r\n" + host_line + "Origin: " + server_url(board) +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
    // 303 is the redirect the host answers a successful Allow with.
    if (tapped.status != 303) return "tapping Allow got " + std::to_string(tapped.status);
    return "";
}

} // namespace quillmere::e2e
