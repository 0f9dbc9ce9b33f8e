// Staged files on POSIX systems: the hold is an flock, the rename is rename(2)
// followed by an fsync of the folder.
#include "platform/staged_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Owns a descriptor for the span of one call.
struct descriptor {
    int fd;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// Any earlier handle is closed first. O_EXCL turns an existing name into name_taken instead of
// reusing that file, and O_NOFOLLOW refuses a symbolic link at the name. `error` is set only for
// failed.
staged_file::creation staged_file::create(const std::filesystem::path& path, std::error_code& error) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return creation::name_taken;
        error = std::error_code(errno, std::generic_category());
        return creation::failed;
    }
    handle_ = fd;
    return creation::created;
}

// Blocks until it holds the exclusive lock. A link count of 0 then means the file was unlinked
// while the call waited, for example by remove_if_abandoned. In that case the handle is closed and
// false returned, so the caller must create a new file.
bool staged_file::hold() {
    const int fd = static_cast<int>(handle_);
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat opened {};
    if (locked != 0 || ::fstat(fd, &opened) != 0) throw_errno("cannot lock a temporary file");
    if (opened.st_nlink == 0) {
        close();
        return false;
    }
    return true;
}

void staged_file::write(const char* data, std::size_t size) {
    // write may store fewer bytes than asked, so the loop continues from where the last call
    // stopped.
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write a temporary file");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void staged_file::flush_to_disk() {
    if (::fsync(static_cast<int>(handle_)) != 0) throw_errno("cannot flush a temporary file");
}

// The lock is released only after the rename, so the file stays held until it carries its final
// name. A folder that cannot be opened is skipped.
void staged_file::replace(const std::filesystem::path& temporary, const std::filesystem::path& final) {
    if (::rename(temporary.c_str(), final.c_str()) != 0) throw_errno("cannot store " + final.string());
    close(); // releases the lock
    descriptor folder{::open(final.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) ::fsync(folder.fd); // makes the new name last; the file is whole either way
}

void staged_file::close() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

void remove_staged_file(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

// Leaves alone any file whose lock another process holds, since that file is still being written.
// It unlinks only a file that is still linked and whose name still refers to the opened inode
// (device and inode match), so a file that replaced it in the meantime survives.
void remove_if_abandoned(const std::filesystem::path& path) noexcept {
    descriptor fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)};
    if (fd.fd < 0 || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat opened {}, named {};
    if (::fstat(fd.fd, &opened) == 0 && opened.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
        same_file(opened, named))
        ::unlink(path.c_str());
}

} // namespace quillmere
