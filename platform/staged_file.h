// A file written under a temporary name in a folder, then put in place of its
// final name in one step: a reader of the final name finds the old file or the
// whole new one, never a part. While its writer has it open the temporary
// file is held against remove_if_abandoned(), by a lock (POSIX) or by its open
// handle (Windows); a writer that ends without finishing leaves it unheld, so
// a later writer can tell its own kind's leftovers from files in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

namespace quillmere {

// One thread at a time uses a staged file. Every failing call throws
// std::system_error naming the operation and the path.
class staged_file {
public:
    enum class creation { created, name_taken, failed };

    staged_file() = default;
    ~staged_file() { close(); } // closes it; the file stays on disk
    staged_file(staged_file&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    staged_file& operator=(staged_file&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // Creates `path` as a new, empty file readable by everyone and writable
    // by its owner (mode 0644 on POSIX), never opening a file that exists nor
    // following a link. `name_taken`: something has that name already;
    // `failed`: `error` says why. Either way nothing is open then.
    creation create(const std::filesystem::path& path, std::error_code& error);

    // Takes hold of the created file against remove_if_abandoned(), waiting
    // while another writer's clean-up holds it for a moment. False when such a
    // clean-up removed it first: it is closed then, and the caller starts over
    // with another name. Throws when the hold cannot be taken.
    bool hold();

    // Writes all of `size` bytes at `data` after what was written before.
    void write(const char* data, std::size_t size);
    // Waits until everything written is on the disk itself.
    void flush_to_disk();

    // Renames the file (flushed, still open) from `temporary` to `final`,
    // replacing a file of that name, closes it and makes the new name last
    // across a power cut as far as the system lets it. When the rename fails
    // the file stays open under its temporary name and this throws.
    void replace(const std::filesystem::path& temporary, const std::filesystem::path& final);

    void close() noexcept;
    explicit operator bool() const { return handle_ != -1; }

private:
    // A descriptor, or a Windows HANDLE (pointer-sized); -1 when closed.
    std::intptr_t handle_ = -1;
};

// Removes the staged file `path`, also while this process still has it open
// (its writer's later calls then fail, or write to a file that has no name).
// Does nothing when it is gone already. Any thread; never throws.
void remove_staged_file(const std::filesystem::path& path) noexcept;

// Removes `path` when it is a regular file that no writer holds (one whose
// writer ended without finishing). A file a writer holds, a link and a file
// renamed meanwhile are left alone. Any thread; never throws.
void remove_if_abandoned(const std::filesystem::path& path) noexcept;

} // namespace quillmere
