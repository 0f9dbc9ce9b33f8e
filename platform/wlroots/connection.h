// One client connection to a Wayland compositor, with the globals it offers
// and its outputs, for the wlroots backend. Include only inside
// platform/wlroots.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::wlroots {

using clock = std::chrono::steady_clock;

// How long a request may wait for the compositor's answer before the call
// that made it fails: long enough for a compositor that is busy drawing, short
// enough that a hung one does not hold the caller for good.
constexpr auto COMPOSITOR_ANSWER_TIMEOUT = std::chrono::seconds(5);

struct global_entry {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

// An output as its wl_output events describe it: position in the desktop's
// layout and the current mode's size in pixels.
struct output_entry {
    std::uint32_t name = 0; // the registry name of the global
    wl_output* proxy = nullptr;
    void* layout = nullptr; // its zxdg_output_v1, which tells its place in the layout
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool described = false; // a done event (or, before version 2, a mode) came
    bool gone = false;      // the compositor removed it
};

// Not shared between threads without a lock of the owner's. Throws
// std::runtime_error when the compositor cannot be reached.
class connection {
public:
    // Connects to $WAYLAND_DISPLAY and learns the globals and the outputs
    // (two round trips).
    connection();
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    wl_display* display() const { return display_; }
    // The global with this interface name, or nullptr.
    const global_entry* find_global(const std::string& interface) const;
    // Binds the global of `interface` at the lower of its version and
    // `max_version`; throws when the compositor offers none.
    void* bind(const wl_interface* interface, std::uint32_t max_version);
    std::uint32_t bound_version(const void* proxy) const;

    // The outputs still present and described, in the order the compositor
    // announced them.
    std::vector<output_entry> outputs() const;
    wl_output* output_proxy(std::uint32_t name) const;

    // Throws std::runtime_error("Wayland connection lost") once the
    // connection has failed.
    void check() const;
    // Sends what is queued, waiting for room in the socket until `deadline`.
    void flush(clock::time_point deadline);
    // Reads and dispatches events until `done()` holds (true) or `deadline`
    // passes (false). Throws when the connection fails.
    bool dispatch_until(const std::function<bool()>& done, clock::time_point deadline);
    // Dispatches what has arrived without waiting.
    void dispatch_pending();
    // Waits until the compositor has handled every request sent so far.
    void roundtrip(clock::time_point deadline);

    // Registry events (public for the C listener table).
    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void* data, wl_registry* registry, std::uint32_t name);

private:
    void close();
    void describe_layout(output_entry& output);
    void add_output(std::uint32_t name, std::uint32_t version);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    void* layout_manager_ = nullptr; // zxdg_output_manager_v1, when offered
    std::vector<global_entry> globals_;
    std::vector<std::unique_ptr<output_entry>> outputs_;
    std::vector<std::pair<const void*, std::uint32_t>> bound_;
};

// A wl_shm buffer in memory shared with the compositor.
class shm_buffer {
public:
    shm_buffer(wl_shm* shm, int width, int height, int stride, std::uint32_t format);
    ~shm_buffer();
    shm_buffer(const shm_buffer&) = delete;
    shm_buffer& operator=(const shm_buffer&) = delete;

    wl_buffer* get() const { return buffer_; }
    const std::uint8_t* pixels() const { return static_cast<const std::uint8_t*>(memory_); }
    std::uint8_t* pixels() { return static_cast<std::uint8_t*>(memory_); }
    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return stride_; }
    std::uint32_t format() const { return format_; }

private:
    wl_buffer* buffer_ = nullptr;
    void* memory_ = nullptr;
    std::size_t size_ = 0;
    int width_;
    int height_;
    int stride_;
    std::uint32_t format_;
};

// An anonymous memory file holding `contents` (or, given none, `size` zero
// bytes), for handing a file
// descriptor to the compositor. Returns the descriptor (the caller closes it).
int memory_file(const std::string& name, const void* contents, std::size_t size);

// A plain owner of a file descriptor.
class owned_fd {
public:
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd();
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

} // namespace quillmere::wlroots
