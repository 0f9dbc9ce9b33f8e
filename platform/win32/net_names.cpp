// Reverse lookups through the system's resolver (Winsock).
#include "platform/net.h"

#include "winsock.h"

#include <ws2tcpip.h>

namespace quillmere {

// Returns the resolver's name for a dotted IPv4 address, or "" if the text does not parse.
// NI_NAMEREQD also gives "" when no name exists, rather than returning the digits.
std::string name_of_ipv4_address(const std::string& address) {
    win32::start_winsock();
    sockaddr_in where{};
    where.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return "";
    char name[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&where), sizeof where, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return "";
    return name;
}

} // namespace quillmere
