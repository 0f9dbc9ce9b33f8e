#include "handoff/upload_file.h"

#include "platform/files.h"
#include "platform/launch.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillmere {

namespace {

constexpr std::string_view TEMP_PREFIX = ".quillmere-upload-";
constexpr std::string_view TEMP_SUFFIX = ".part";
constexpr std::size_t WRITE_BUFFER_BYTES = 256 * 1024;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// An open file descriptor, closed when the object goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Paths of this process's temporary files still in use, for
// remove_unfinished_uploads() and end_uploads().
std::mutex unfinished_mutex;
std::set<std::filesystem::path> unfinished;
bool uploads_ended = false; // end_uploads() was called: no new temporary file

// Creates the temporary file `temp` and notes it, both under the registry's
// lock, so that no temporary file exists that end_uploads() cannot see.
// Gives no descriptor (errno set) when it cannot be created.
int create_noted(const std::filesystem::path& temp) {
    std::lock_guard lock(unfinished_mutex);
    if (uploads_ended) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return -1;
    try {
        unfinished.insert(temp);
    } catch (...) {
        ::unlink(temp.c_str());
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

void forget_unfinished(const std::filesystem::path& temp) {
    std::lock_guard lock(unfinished_mutex);
    unfinished.erase(temp);
}

bool is_temp_name(const std::string& name) {
    return name.size() > TEMP_PREFIX.size() + TEMP_SUFFIX.size() && name.starts_with(TEMP_PREFIX) &&
           name.ends_with(TEMP_SUFFIX);
}

std::string random_temp_name() {
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string name(TEMP_PREFIX);
    for (int i = 0; i < 12; ++i) name.push_back(ALPHABET[pick(generator)]);
    name += TEMP_SUFFIX;
    return name;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes temporary files whose writer is gone: a file in use is locked by its
// writer, so only those whose lock can be taken are removed.
void remove_abandoned_temp_files(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path path = it->path();
        if (!is_temp_name(path.filename().string())) continue;
        unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat opened {}, named {};
        if (::fstat(fd.get(), &opened) == 0 && opened.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
            same_file(opened, named))
            ::unlink(path.c_str());
    }
}

// The content of one upload on its way to the incoming folder: a locked
// temporary file that is removed unless commit() renamed it over the stored
// file's name.
class upload_sink final : public file_sink {
public:
    upload_sink(const std::filesystem::path& folder, std::filesystem::path stored) : stored_(std::move(stored)) {
        for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
            std::filesystem::path temp = folder / random_temp_name();
            unique_fd fd(create_noted(temp));
            if (!fd) {
                if (errno == EEXIST) continue;
                throw_errno("cannot create a temporary file in " + folder.string());
            }
            // Another upload's clean-up may take the lock for a moment and remove
            // the new file before this one holds it; then start over.
            int locked = 0;
            while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
            }
            struct stat opened {};
            if (locked != 0 || ::fstat(fd.get(), &opened) != 0) {
                const int error = errno;
                ::unlink(temp.c_str());
                forget_unfinished(temp);
                errno = error;
                throw_errno("cannot lock " + temp.string());
            }
            if (opened.st_nlink == 0) {
                forget_unfinished(temp);
                continue;
            }
            fd_ = std::move(fd);
            temp_ = std::move(temp);
        }
        if (!fd_) throw std::runtime_error("cannot create a temporary file in " + folder.string());
        try {
            buffer_.reserve(WRITE_BUFFER_BYTES);
        } catch (...) {
            discard();
            throw;
        }
    }

    ~upload_sink() override { discard(); }

    upload_sink(const upload_sink&) = delete;
    upload_sink& operator=(const upload_sink&) = delete;

    void write(const char* data, std::size_t size) override {
        if (!fd_) throw std::runtime_error("the upload has ended");
        if (buffer_.size() + size > WRITE_BUFFER_BYTES) {
            flush();
            if (size >= WRITE_BUFFER_BYTES) {
                write_all(data, size);
                return;
            }
        }
        buffer_.insert(buffer_.end(), data, data + size);
    }

    std::size_t memory_held() const override { return WRITE_BUFFER_BYTES; }

    const std::filesystem::path& stored() const { return stored_; }
    const std::filesystem::path& temp() const { return temp_; }

    // Writes out what is buffered and waits until the content is on disk.
    void flush_to_disk() {
        if (!fd_) throw std::runtime_error("the upload has ended");
        flush();
        if (::fsync(fd_.get()) != 0) throw_errno("cannot flush " + temp_.string());
    }

    // Puts the content, once flush_to_disk() has run, under the stored file's
    // name, replacing a file of that name. Throws on failure; the temporary
    // file is then removed when the sink goes.
    void commit() {
        if (!fd_ || !buffer_.empty()) throw std::runtime_error("the upload is not on disk");
        if (::rename(temp_.c_str(), stored_.c_str()) != 0) throw_errno("cannot store " + stored_.string());
        forget_unfinished(temp_);
        fd_.reset(); // releases the lock
        unique_fd folder(::open(stored_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder) ::fsync(folder.get()); // makes the new name last; the file is whole either way
    }

private:
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    void write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write " + temp_.string());
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void discard() noexcept {
        if (!fd_) return;
        ::unlink(temp_.c_str()); // still locked: no clean-up can have replaced it
        forget_unfinished(temp_);
        fd_.reset();
    }

    std::filesystem::path stored_;
    std::filesystem::path temp_;
    unique_fd fd_;
    std::vector<char> buffer_;
};

} // namespace

std::filesystem::path incoming_folder() { return home_directory() / "Desktop" / "Quillmere_Incoming"; }

std::unique_ptr<file_sink> open_upload_sink(request&, const std::string& field, const std::string& filename) {
    if (field != "file") return nullptr;
    const std::filesystem::path folder = incoming_folder();
    std::filesystem::create_directories(folder);
    remove_abandoned_temp_files(folder);
    const std::string name = reduce_file_name(filename);
    if (name.empty()) throw std::runtime_error("the file name leaves nothing to store under");
    return std::make_unique<upload_sink>(folder, folder / name);
}

namespace {

// Stores the first "file" part and opens it; false on any failure.
bool store_upload(request& req) {
    try {
        if (req.body_failed) return false;
        auto part = std::find_if(req.files.begin(), req.files.end(), [](const form_file& f) { return f.field == "file"; });
        if (part == req.files.end()) return false;
        auto* sink = dynamic_cast<upload_sink*>(part->sink.get());
        if (sink == nullptr) return false;
        // Looked at before the rename too: an overlapping upload of the same
        // name may replace the stored file before it is opened.
        sink->flush_to_disk();
        const bool runnable = is_runnable_file(sink->temp());
        sink->commit();
        if (!runnable && !is_runnable_file(sink->stored())) open_file(sink->stored());
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

reply upload_file(request& req) {
    const bool stored = store_upload(req);
    // Temporary files not stored are removed before the reply goes out, so a
    // client that has its answer finds no partial file.
    for (form_file& part : req.files) part.sink.reset();
    return status_reply(stored, 500);
}

void remove_unfinished_uploads() {
    std::lock_guard lock(unfinished_mutex);
    for (const auto& temp : unfinished) ::unlink(temp.c_str());
    unfinished.clear();
}

void end_uploads() {
    std::lock_guard lock(unfinished_mutex);
    uploads_ended = true;
    for (const auto& temp : unfinished) ::unlink(temp.c_str());
    unfinished.clear();
}

} // namespace quillmere
