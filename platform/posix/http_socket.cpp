// The HTTP service's socket calls on POSIX systems (Linux: TCP_NOTSENT_LOWAT
// bounds what waits unsent, SIOCOUTQ tells what the client has not acknowledged).
#include "platform/http_socket.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmere {

namespace {

// Owns a socket descriptor until the call ends.
struct socket_handle {
    int fd;
    ~socket_handle() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void fail_to_listen(const std::string& address, int port, const std::string& reason) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
}

std::string reason_for(int error) {
    if (error == EADDRINUSE) return "address in use";
    std::string text = std::strerror(error);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

listening_socket open_listening_socket(const std::string& address, int port, int backlog) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        fail_to_listen(address, port, "not an IPv4 address");

    socket_handle owned{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (owned.fd < 0) fail_to_listen(address, port, reason_for(errno));
    int on = 1;
    // SO_REUSEADDR lets a restarted host bind while old connections linger in
    // TIME_WAIT; it does not let two listeners share the port (no SO_REUSEPORT).
    ::setsockopt(owned.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(owned.fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
        fail_to_listen(address, port, reason_for(errno));
    if (::listen(owned.fd, backlog) != 0) fail_to_listen(address, port, reason_for(errno));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(owned.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // The library gets a duplicate: whether or not it closes what it was given
    // when it fails to start, our own descriptor is closed here exactly once.
    const int handed = ::fcntl(owned.fd, F_DUPFD_CLOEXEC, 0);
    if (handed < 0) fail_to_listen(address, port, reason_for(errno));
    return {handed, ntohs(bound.sin_port)};
}

bool client_has_gone(native_socket socket) {
    pollfd connection{static_cast<int>(socket), POLLRDHUP, 0};
    return ::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool wait_until_writable(native_socket socket, std::chrono::milliseconds timeout) {
    pollfd connection{static_cast<int>(socket), POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&connection, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (connection.revents & (POLLERR | POLLHUP)) == 0;
}

std::optional<std::size_t> unacknowledged_bytes(native_socket socket) {
    int waiting = 0;
    if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
    return static_cast<std::size_t>(waiting);
}

bool limit_unsent_bytes(native_socket socket, std::size_t bytes) {
    const int limit = static_cast<int>(bytes);
    return ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit) == 0;
}

std::string ipv4_text_of(const void* socket_address) {
    if (static_cast<const sockaddr*>(socket_address)->sa_family != AF_INET) return {};
    sockaddr_in peer{};
    std::memcpy(&peer, socket_address, sizeof peer);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) return {};
    return text;
}

} // namespace quillmere
