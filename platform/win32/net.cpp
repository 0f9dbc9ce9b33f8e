// IPv4 sockets and address literals through Winsock.
#include "platform/net.h"

#include "winsock.h"

#include <windows.h>
#include <mswsock.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace quillmere {

namespace win32 {

void start_winsock() {
    static std::once_flag started;
    static int failure = 0;
    std::call_once(started, [] {
        WSADATA data{};
        failure = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (failure != 0) throw std::runtime_error("cannot start Winsock: " + socket_error_text(failure));
}

std::string socket_error_text(int error) {
    if (error == WSAEADDRINUSE) return "address in use";
    if (error == WSAEACCES) return "permission denied";
    wchar_t* message = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message != nullptr) {
        const int bytes =
            WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
        if (bytes > 0)
            WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
    }
    LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "socket error " + std::to_string(error);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string bind_error_text(int error) {
    return socket_error_text(error == WSAEACCES ? WSAEADDRINUSE : error);
}

} // namespace win32

namespace {

// Owns a socket for the span of one call.
struct socket_guard {
    SOCKET socket;
    ~socket_guard() {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }
};

sockaddr_in ipv4_address(const std::string& address, int port) {
    const auto parsed = parse_ipv4_address(address);
    if (!parsed) throw std::runtime_error("not an IPv4 address: " + address);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(*parsed);
    return sa;
}

std::string text_of(const in_addr& address) {
    const std::uint32_t value = ntohl(address.s_addr);
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

} // namespace

// Read here rather than by the system so that every system takes exactly the
// same forms: four decimal numbers of one to three digits, each at most 255,
// and nothing else (no leading zeros beyond the number's own digits, no
// shortened or hexadecimal forms).
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) {
    if (text.empty() || text.size() > MAX_IPV4_TEXT) return std::nullopt;
    std::uint32_t address = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        if (i == start || value > 255) return std::nullopt;
        if (i - start > 1 && text[start] == '0') return std::nullopt;
        address = (address << 8) | value;
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

bool is_ipv6_address(std::string_view text) {
    // Winsock reads a zone ("%2") too; the POSIX reading does not.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('%') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos)
        return false;
    win32::start_winsock();
    const std::string copy(text);
    in6_addr parsed{};
    return inet_pton(AF_INET6, copy.c_str(), &parsed) == 1;
}

std::string local_address_toward(const std::string& address, int port) {
    win32::start_winsock();
    socket_guard probe{socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
    if (probe.socket == INVALID_SOCKET)
        throw std::runtime_error("cannot create a datagram socket: " + win32::socket_error_text(WSAGetLastError()));
    sockaddr_in peer = ipv4_address(address, port);
    if (connect(probe.socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return "";
    sockaddr_in local{};
    int length = sizeof local;
    if (getsockname(probe.socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    return text_of(local.sin_addr);
}

udp_socket::udp_socket(const std::string& address, int port) {
    win32::start_winsock();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        throw std::runtime_error("cannot create a datagram socket: " + win32::socket_error_text(WSAGetLastError()));
    socket_guard owned{s};
    // Without it another program could bind the same port with SO_REUSEADDR
    // and take the datagrams.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // An ICMP "port unreachable" for an earlier datagram sent from this
    // socket would otherwise fail the next receive.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    sockaddr_in sa = ipv4_address(address, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + " (UDP): " +
                                 win32::bind_error_text(WSAGetLastError()));
    owned.socket = INVALID_SOCKET;
    socket_ = static_cast<std::intptr_t>(s);
}

udp_socket::~udp_socket() {
    if (socket_ != -1) closesocket(static_cast<SOCKET>(socket_));
}

udp_socket::udp_socket(udp_socket&& other) noexcept : socket_(other.socket_) { other.socket_ = -1; }

bool udp_socket::receive(char* buffer, std::size_t capacity, std::size_t& length, std::string& sender) {
    sockaddr_in from{};
    int from_length = sizeof from;
    const int size = static_cast<int>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity);
    int n = recvfrom(static_cast<SOCKET>(socket_), buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n == SOCKET_ERROR) {
        // A longer datagram fills the buffer and reports WSAEMSGSIZE; the rest
        // is discarded, as on POSIX.
        if (WSAGetLastError() != WSAEMSGSIZE) return false;
        n = size;
    }
    length = static_cast<std::size_t>(n);
    if (from.sin_family == AF_INET)
        sender = text_of(from.sin_addr);
    else
        sender.clear();
    return true;
}

int udp_socket::port() const {
    sockaddr_in local{};
    int length = sizeof local;
    if (getsockname(static_cast<SOCKET>(socket_), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    return ntohs(local.sin_port);
}

} // namespace quillmere
