/*
 * Lists the text of every IPv4 address on the machine's interfaces, loopback included, in
 * getifaddrs order. Returns an empty list when getifaddrs fails. interface_list frees the list on
 * every return.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/net.h"

namespace quillmere {
namespace {

// Owns the list getifaddrs gives for the span of one call.
struct interface_list {
    ifaddrs* first = nullptr;
    ~interface_list() {
        if (first != nullptr) ::freeifaddrs(first);
    }
};

} // namespace

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    interface_list list;
    if (::getifaddrs(&list.first) != 0) return addresses;
    for (const ifaddrs* entry = list.first; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
    return addresses;
}

} // namespace quillmere
