// This machine's IPv4 addresses from the IP helper's adapter list.
#include "platform/net.h"

#include "winsock.h"

#include <iphlpapi.h>

#include <cstdint>
#include <vector>

namespace quillmere {

// Returns every IPv4 unicast address of every adapter as a dotted-quad string, in the order the
// adapters list them. Duplicates are kept, and the vector comes back empty if the adapter query
// fails.
std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between the call that sizes it and the one that fills it.
    std::vector<std::uint64_t> storage(16 * 1024 / sizeof(std::uint64_t));
    ULONG size = 0;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // Each overflow writes the needed byte count into `size`, and the loop grows the buffer and
    // calls again. If the fourth call still overflows, result stays ERROR_BUFFER_OVERFLOW and the
    // function returns empty.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // The buffer is counted in 8-byte words, so its byte size is words times eight: the first
        // 2048 words give 16384 bytes.
        size = static_cast<ULONG>(storage.size() * sizeof(std::uint64_t));
        result = GetAdaptersAddresses(AF_INET, FLAGS, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
        // The +1 rounds up. A need of 16389 bytes gives 16389/8 = 2048, plus one is 2049 words,
        // which is 16392 bytes.
        if (result == ERROR_BUFFER_OVERFLOW) storage.resize(size / sizeof(std::uint64_t) + 1);
    }
    if (result != NO_ERROR) return addresses;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) continue;
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
            const std::uint32_t value = ntohl(ipv4->sin_addr.s_addr);
            addresses.push_back(std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
                                std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF));
        }
    }
    return addresses;
}

} // namespace quillmere
