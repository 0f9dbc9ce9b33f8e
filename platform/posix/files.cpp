// The user's home directory and file reading on POSIX systems.
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace quillmere {

// A set, non-empty HOME wins. Otherwise the password entry for the real user id is used, and the
// call throws when neither gives a directory.
std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it suggests no size; the buffer then starts at 16384 bytes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // On ERANGE the buffer doubles until it reaches 1 MiB. From 16384 that takes six doublings, so
    // the last attempt uses 1048576 bytes.
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        throw std::runtime_error("cannot find the home directory");
    return found->pw_dir;
}

// Fills `head` from the file's start and returns the count read. The count is below head.size()
// only at end of file. It returns nullopt when open or read fails, and reads interrupted by
// signals are retried.
std::optional<std::size_t> read_file_start(const std::filesystem::path& file, std::span<unsigned char> head) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::size_t got = 0;
    bool read_failed = false;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (read_failed) return std::nullopt;
    return got;
}

} // namespace quillmere
