/*
 * IPv4 helpers over POSIX sockets: they parse address text, find the local address the kernel
 * would use toward a peer, list nothing else, and keep a bound UDP socket that receives datagrams
 * and gives the sender's address as text. socket_guard closes a descriptor when the call ends,
 * error_text turns an errno into message wording, and ipv4_address builds a socket address or
 * throws.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmere {
namespace {

// Owns a socket descriptor for the span of one call.
struct socket_guard {
    int fd;
    ~socket_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// Two errors get fixed wording. Any other error takes strerror with only its first letter lowered,
// e.g. "Connection refused" becomes "connection refused".
std::string error_text(int error) {
    if (error == EADDRINUSE) return "address in use";
    if (error == EACCES) return "permission denied";
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

sockaddr_in ipv4_address(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return sa;
}

} // namespace

// inet_pton reads a C string: a text with a NUL in it would be read only up
// to the NUL, so such a text is no address at all.
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) {
    if (text.empty() || text.size() > MAX_IPV4_TEXT || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string copy(text);
    in_addr parsed{};
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
    return ntohl(parsed.s_addr);
}

// Empty text fails inet_pton and so gives false.
bool is_ipv6_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, copy.c_str(), &parsed) == 1;
}

// Connecting a datagram socket sends no packet; it only makes the kernel choose a route, and
// getsockname then reports the local address picked for it. Returns "" when there is no route.
// Throws for text that is not an IPv4 address or when no socket can be made.
std::string local_address_toward(const std::string& address, int port) {
    socket_guard probe{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (probe.fd < 0) throw std::runtime_error("cannot create a datagram socket: " + error_text(errno));
    sockaddr_in peer = ipv4_address(address, port);
    if (::connect(probe.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return "";
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return "";
    return text;
}

udp_socket::udp_socket(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socket_ = fd;
    if (fd < 0) throw std::runtime_error("cannot create a datagram socket: " + error_text(errno));
    sockaddr_in sa = ipv4_address(address, port);
    // A constructor that throws runs no destructor, so a failed bind closes the descriptor here.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int error = errno;
        ::close(fd);
        socket_ = -1;
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + " (UDP): " +
                                 error_text(error));
    }
}

udp_socket::~udp_socket() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

// The moved-from socket gets -1, so only one destructor closes the descriptor.
udp_socket::udp_socket(udp_socket&& other) noexcept : socket_(other.socket_) { other.socket_ = -1; }

// Returns false when recvfrom fails. A 2000-byte datagram with a capacity of 1500 gives length
// 1500, and the rest is dropped. `sender` is left empty when the sender is not IPv4.
bool udp_socket::receive(char* buffer, std::size_t capacity, std::size_t& length, std::string& sender) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(static_cast<int>(socket_), buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
    if (n < 0) return false;
    // With MSG_TRUNC the call reports the datagram's full length; only
    // `capacity` bytes of it were copied.
    length = static_cast<std::size_t>(n) < capacity ? static_cast<std::size_t>(n) : capacity;
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET && ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr)
        sender = text;
    else
        sender.clear();
    return true;
}

// Gives -1 on failure. After binding port 0, it gives the port the kernel chose.
int udp_socket::port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    return ntohs(local.sin_port);
}

} // namespace quillmere
