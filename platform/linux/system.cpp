// The random source and the allocator's tuning on Linux with glibc.
#include "platform/system.h"

#include <cerrno>
#include <malloc.h>
#include <stdexcept>
#include <sys/random.h>

namespace quillmere {

void fill_random_bytes(unsigned char* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::getrandom(data + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read the system's random source");
        }
        filled += static_cast<std::size_t>(n);
    }
}

void tune_memory_allocator() {
    // Without this, glibc's sliding threshold lets such buffers settle in the
    // per-thread heaps.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

} // namespace quillmere
