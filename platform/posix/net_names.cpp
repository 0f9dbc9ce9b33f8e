// Reverse lookups through the system's resolver.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillmere {

// NI_NAMEREQD makes getnameinfo fail, rather than return numeric text, when no name is found. So
// the result is "" in that case and for text that is not an IPv4 address.
std::string name_of_ipv4_address(const std::string& address) {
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
