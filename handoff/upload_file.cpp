#include "handoff/upload_file.h"

#include "platform/files.h"
#include "platform/launch.h"
#include "platform/staged_file.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quillmere {

namespace {

constexpr std::string_view TEMP_PREFIX = ".quillmere-upload-";
constexpr std::string_view TEMP_SUFFIX = ".part";
constexpr std::size_t WRITE_BUFFER_BYTES = 256 * 1024;

// Paths of this process's temporary files still in use, for
// remove_unfinished_uploads() and end_uploads().
std::mutex unfinished_mutex;
std::set<std::filesystem::path> unfinished;
bool uploads_ended = false; // end_uploads() was called: no new temporary file

// Creates the temporary file `temp` and notes it, both under the registry's
// lock, so that no temporary file exists that end_uploads() cannot see.
staged_file::creation create_noted(staged_file& file, const std::filesystem::path& temp, std::error_code& error) {
    std::lock_guard lock(unfinished_mutex);
    if (uploads_ended) {
        error = std::make_error_code(std::errc::operation_canceled);
        return staged_file::creation::failed;
    }
    const auto created = file.create(temp, error);
    if (created != staged_file::creation::created) return created;
    try {
        unfinished.insert(temp);
    } catch (...) {
        remove_staged_file(temp);
        file.close();
        error = std::make_error_code(std::errc::not_enough_memory);
        return staged_file::creation::failed;
    }
    return created;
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

// Removes temporary files whose writer is gone: a file in use is held by its
// writer, so only those no writer holds are removed.
void remove_abandoned_temp_files(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path path = it->path();
        if (is_temp_name(utf8_of(path.filename()))) remove_if_abandoned(path);
    }
}

// The content of one upload on its way to the incoming folder: a locked
// temporary file that is removed unless commit() renamed it over the stored
// file's name.
class upload_sink final : public file_sink {
public:
    upload_sink(const std::filesystem::path& folder, std::filesystem::path stored) : stored_(std::move(stored)) {
        for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
            std::filesystem::path temp = folder / random_temp_name();
            staged_file file;
            std::error_code error;
            const auto created = create_noted(file, temp, error);
            if (created == staged_file::creation::name_taken) continue;
            if (created == staged_file::creation::failed)
                throw std::system_error(error, "cannot create a temporary file in " + utf8_of(folder));
            // Another upload's clean-up may take hold of the new file for a
            // moment and remove it before this one holds it; then start over.
            bool held = false;
            try {
                held = file.hold();
            } catch (...) {
                remove_staged_file(temp);
                forget_unfinished(temp);
                throw;
            }
            if (!held) {
                forget_unfinished(temp);
                continue;
            }
            file_ = std::move(file);
            temp_ = std::move(temp);
        }
        if (!file_) throw std::runtime_error("cannot create a temporary file in " + utf8_of(folder));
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
        if (!file_) throw std::runtime_error("the upload has ended");
        if (buffer_.size() + size > WRITE_BUFFER_BYTES) {
            flush();
            if (size >= WRITE_BUFFER_BYTES) {
                file_.write(data, size);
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
        if (!file_) throw std::runtime_error("the upload has ended");
        flush();
        file_.flush_to_disk();
    }

    // Puts the content, once flush_to_disk() has run, under the stored file's
    // name, replacing a file of that name. Throws on failure; the temporary
    // file is then removed when the sink goes.
    void commit() {
        if (!file_ || !buffer_.empty()) throw std::runtime_error("the upload is not on disk");
        file_.replace(temp_, stored_); // also releases the hold
        forget_unfinished(temp_);
    }

private:
    void flush() {
        file_.write(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    void discard() noexcept {
        if (!file_) return;
        remove_staged_file(temp_); // still held: no clean-up can have replaced it
        forget_unfinished(temp_);
        file_.close();
    }

    std::filesystem::path stored_;
    std::filesystem::path temp_;
    staged_file file_;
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
    return std::make_unique<upload_sink>(folder, folder / path_from_utf8(name));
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
    for (const auto& temp : unfinished) remove_staged_file(temp);
    unfinished.clear();
}

void end_uploads() {
    std::lock_guard lock(unfinished_mutex);
    uploads_ended = true;
    for (const auto& temp : unfinished) remove_staged_file(temp);
    unfinished.clear();
}

} // namespace quillmere
