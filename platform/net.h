// IPv4 sockets the features use directly: the address-discovery probe and the
// pointer listener's datagram socket.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

// The local IPv4 address the system would send from toward `address`:`port`,
// found by connecting a datagram socket (nothing is sent). Throws
// std::runtime_error when the socket cannot be created; returns "" when the
// connect or the reading of the local address fails.
std::string local_address_toward(const std::string& address, int port);

// The IPv4 addresses of this machine's interfaces (loopback included), dotted
// decimal, read fresh on each call (platform/posix/net_interfaces.cpp). Any
// thread may call it. Returns an empty list when they cannot be read.
std::vector<std::string> local_ipv4_addresses();

// A bound IPv4 UDP socket, closed when the object goes.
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
    int fd_ = -1;
};

} // namespace quillmere
