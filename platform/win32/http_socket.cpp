// The HTTP service's socket calls through Winsock. Windows has no bound on
// the bytes waiting unsent like Linux's TCP_NOTSENT_LOWAT: the send buffer is
// made that small instead, so a writable socket has nearly sent its bytes.
#include "platform/http_socket.h"

#include "platform/net.h"
#include "winsock.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quillmere {

namespace {

[[noreturn]] void fail_to_listen(const std::string& address, int port, const std::string& reason) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
}

struct socket_guard {
    SOCKET socket;
    ~socket_guard() {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }
};

} // namespace

listening_socket open_listening_socket(const std::string& address, int port, int backlog) {
    win32::start_winsock();
    const auto parsed = parse_ipv4_address(address);
    if (!parsed) fail_to_listen(address, port, "not an IPv4 address");
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    where.sin_addr.s_addr = htonl(*parsed);

    // Not inherited by the programs the host starts.
    socket_guard owned{WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
    if (owned.socket == INVALID_SOCKET) fail_to_listen(address, port, win32::socket_error_text(WSAGetLastError()));
    // No other program may bind the port while the host listens (on Windows
    // SO_REUSEADDR would let one take it over); a restarted host binds while
    // old connections linger, which Windows allows without an option.
    BOOL exclusive = TRUE;
    setsockopt(owned.socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    if (bind(owned.socket, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
        fail_to_listen(address, port, win32::bind_error_text(WSAGetLastError()));
    if (listen(owned.socket, backlog) != 0) fail_to_listen(address, port, win32::socket_error_text(WSAGetLastError()));
    sockaddr_in bound{};
    int length = sizeof bound;
    getsockname(owned.socket, reinterpret_cast<sockaddr*>(&bound), &length);
    const SOCKET handed = owned.socket;
    owned.socket = INVALID_SOCKET;
    return {static_cast<native_socket>(handed), ntohs(bound.sin_port)};
}

bool client_has_gone(native_socket socket) {
    WSAPOLLFD connection{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    if (WSAPoll(&connection, 1, 0) <= 0) return false;
    if ((connection.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((connection.revents & POLLRDNORM) == 0) return false;
    // Readable: either bytes the client sent (it is still there) or its end
    // of the connection (a read of nothing).
    char byte = 0;
    const int n = recv(static_cast<SOCKET>(socket), &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

bool wait_until_writable(native_socket socket, std::chrono::milliseconds timeout) {
    WSAPOLLFD connection{static_cast<SOCKET>(socket), POLLWRNORM, 0};
    const int ready = WSAPoll(&connection, 1, static_cast<INT>(timeout.count()));
    return ready > 0 && (connection.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

std::optional<std::size_t> unacknowledged_bytes(native_socket) {
    return std::nullopt;
}

bool limit_unsent_bytes(native_socket socket, std::size_t bytes) {
    const int size = static_cast<int>(bytes);
    return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                      sizeof size) == 0;
}

std::string ipv4_text_of(const void* socket_address) {
    if (static_cast<const sockaddr*>(socket_address)->sa_family != AF_INET) return {};
    sockaddr_in peer{};
    std::memcpy(&peer, socket_address, sizeof peer);
    const std::uint32_t value = ntohl(peer.sin_addr.s_addr);
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

} // namespace quillmere
