// IPv4 sockets the features use directly: the address-discovery probe and the
// pointer listener's datagram socket; and the reading of address literals.
// Every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The longest IPv4 address text: "255.255.255.255".
inline constexpr std::size_t MAX_IPV4_TEXT = 15;

// Reads an IPv4 address in the strict dotted-decimal form ("192.168.1.20":
// four decimal numbers up to 255, no other form or character). The address
// as a number in host byte order (127.0.0.1 is 0x7F000001), or nothing.
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text);

// Whether `text` is an IPv6 address in one of its text forms ("::1",
// "fe80::1", "::ffff:10.0.0.1"), without brackets, zone or prefix length.
bool is_ipv6_address(std::string_view text);

// The local IPv4 address the system would send from toward `address`:`port`,
// found by connecting a datagram socket (nothing is sent). Throws
// std::runtime_error when the socket cannot be created; returns "" when the
// connect or the reading of the local address fails.
std::string local_address_toward(const std::string& address, int port);

// The IPv4 addresses of this machine's interfaces (loopback included), dotted
// decimal, read fresh on each call. Returns an empty list when they cannot be read.
std::vector<std::string> local_ipv4_addresses();

// The name the system's resolver gives an IPv4 address (dotted decimal) by a
// reverse lookup (the hosts file, then DNS as the system is set up), or ""
// when it has none or the lookup fails. Waits as long as the resolver takes
// (seconds when a name server does not answer): call it off any thread that
// must answer soon. Any thread.
std::string name_of_ipv4_address(const std::string& address);

// A bound IPv4 UDP socket, closed when the object goes. One thread receives
// at a time.
class udp_socket {
public:
    // Binds to `address`:`port` with no socket options. Throws
    // std::runtime_error naming the failure ("cannot listen on 0.0.0.0:5556
    // (UDP): address in use").
    udp_socket(const std::string& address, int port);
    ~udp_socket();
    udp_socket(udp_socket&& other) noexcept;
    udp_socket& operator=(udp_socket&&) = delete;
    udp_socket(const udp_socket&) = delete;

    // Waits for one datagram and copies at most `capacity` bytes of it into
    // `buffer` (the rest is discarded). Gives its length and the sender's IPv4
    // address. Returns false when the receive failed.
    bool receive(char* buffer, std::size_t capacity, std::size_t& length, std::string& sender);

    int port() const; // the bound port

private:
    // The system's socket handle (a descriptor, or a Windows SOCKET, which is
    // pointer-sized); -1 when there is none.
    std::intptr_t socket_ = -1;
};

} // namespace quillmere
