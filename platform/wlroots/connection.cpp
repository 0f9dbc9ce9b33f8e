#include "platform/wlroots/connection.h"

#include "platform/wlroots/backend.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quillmere::wlroots {
namespace {

void output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                     std::int32_t, const char*, const char*, std::int32_t) {
    auto* output = static_cast<output_entry*>(data);
    if (output->layout != nullptr) return; // the layout's own report counts
    output->x = x;
    output->y = y;
}

void output_mode(void* data, wl_output* proxy, std::uint32_t flags, std::int32_t width, std::int32_t height,
                 std::int32_t) {
    auto* output = static_cast<output_entry*>(data);
    if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
    output->width = width;
    output->height = height;
    if (wl_output_get_version(proxy) < WL_OUTPUT_DONE_SINCE_VERSION) output->described = true;
}

void output_done(void* data, wl_output*) { static_cast<output_entry*>(data)->described = true; }
void output_scale(void*, wl_output*, std::int32_t) {}
void output_text(void*, wl_output*, const char*) {}

const wl_output_listener output_listener = {output_geometry, output_mode, output_done, output_scale, output_text,
                                            output_text};

void layout_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* output = static_cast<output_entry*>(data);
    output->x = x;
    output->y = y;
}
void layout_size(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
void layout_done(void*, zxdg_output_v1*) {}
void layout_text(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener layout_listener = {layout_position, layout_size, layout_done, layout_text, layout_text};

const wl_registry_listener registry_listener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
        connection::on_global(data, registry, name, interface, version);
    },
    [](void* data, wl_registry* registry, std::uint32_t name) {
        connection::on_global_remove(data, registry, name);
    },
};

int milliseconds_until(clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

} // namespace

connection::connection() {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        throw std::runtime_error(std::string("cannot connect to the Wayland display ") +
                                 (name != nullptr && *name != '\0' ? name : "(unset)"));
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_listener, this);
    try {
        const auto deadline = clock::now() + COMPOSITOR_ANSWER_TIMEOUT;
        roundtrip(deadline); // the globals
        if (find_global(zxdg_output_manager_v1_interface.name) != nullptr) {
            layout_manager_ = bind(&zxdg_output_manager_v1_interface, 3);
            for (auto& output : outputs_) describe_layout(*output);
        }
        roundtrip(deadline); // the outputs' descriptions
    } catch (...) {
        close();
        throw;
    }
}

connection::~connection() { close(); }

void connection::close() {
    for (auto& output : outputs_) {
        if (output->layout != nullptr) zxdg_output_v1_destroy(static_cast<zxdg_output_v1*>(output->layout));
        output->layout = nullptr;
        if (output->proxy == nullptr) continue;
        if (wl_output_get_version(output->proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(output->proxy);
        else
            wl_output_destroy(output->proxy);
        output->proxy = nullptr;
    }
    outputs_.clear();
    if (layout_manager_ != nullptr) zxdg_output_manager_v1_destroy(static_cast<zxdg_output_manager_v1*>(layout_manager_));
    layout_manager_ = nullptr;
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    registry_ = nullptr;
    if (display_ != nullptr) wl_display_disconnect(display_);
    display_ = nullptr;
}

void connection::on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
    auto* self = static_cast<connection*>(data);
    self->globals_.push_back({name, interface, version});
    if (std::strcmp(interface, wl_output_interface.name) == 0) self->add_output(name, version);
}

void connection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<connection*>(data);
    std::erase_if(self->globals_, [&](const global_entry& g) { return g.name == name; });
    for (auto& output : self->outputs_)
        if (output->name == name) output->gone = true;
}

void connection::add_output(std::uint32_t name, std::uint32_t version) {
    auto output = std::make_unique<output_entry>();
    output->name = name;
    output->proxy = static_cast<wl_output*>(
        wl_registry_bind(registry_, name, &wl_output_interface, std::min<std::uint32_t>(version, 3)));
    wl_output_add_listener(output->proxy, &output_listener, output.get());
    if (layout_manager_ != nullptr) describe_layout(*output);
    outputs_.push_back(std::move(output));
}

void connection::describe_layout(output_entry& output) {
    if (output.layout != nullptr) return;
    auto* layout = zxdg_output_manager_v1_get_xdg_output(static_cast<zxdg_output_manager_v1*>(layout_manager_), output.proxy);
    zxdg_output_v1_add_listener(layout, &layout_listener, &output);
    output.layout = layout;
}

const global_entry* connection::find_global(const std::string& interface) const {
    for (const auto& g : globals_)
        if (g.interface == interface) return &g;
    return nullptr;
}

void* connection::bind(const wl_interface* interface, std::uint32_t max_version) {
    const global_entry* g = find_global(interface->name);
    if (g == nullptr) throw std::runtime_error(std::string("the compositor offers no ") + interface->name);
    const std::uint32_t version = std::min(g->version, max_version);
    void* proxy = wl_registry_bind(registry_, g->name, interface, version);
    if (proxy == nullptr) throw std::runtime_error(std::string("cannot bind ") + interface->name);
    bound_.emplace_back(proxy, version);
    return proxy;
}

std::uint32_t connection::bound_version(const void* proxy) const {
    for (const auto& [p, v] : bound_)
        if (p == proxy) return v;
    return 0;
}

std::vector<output_entry> connection::outputs() const {
    std::vector<output_entry> list;
    for (const auto& output : outputs_)
        if (!output->gone && output->described && output->width > 0 && output->height > 0) list.push_back(*output);
    return list;
}

wl_output* connection::output_proxy(std::uint32_t name) const {
    for (const auto& output : outputs_)
        if (output->name == name && !output->gone) return output->proxy;
    return nullptr;
}

void connection::check() const {
    if (wl_display_get_error(display_) != 0) throw std::runtime_error("Wayland connection lost");
}

void connection::flush(clock::time_point deadline) {
    for (;;) {
        if (wl_display_flush(display_) >= 0) return;
        if (errno != EAGAIN) {
            check();
            throw std::runtime_error("Wayland connection lost");
        }
        if (clock::now() >= deadline) throw std::runtime_error("the compositor takes no more requests");
        pollfd fd{wl_display_get_fd(display_), POLLOUT, 0};
        ::poll(&fd, 1, milliseconds_until(deadline));
    }
}

bool connection::dispatch_until(const std::function<bool()>& done, clock::time_point deadline) {
    for (;;) {
        check();
        if (done()) return true;
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) {
                check();
                throw std::runtime_error("Wayland connection lost");
            }
            if (done()) return true;
        }
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            throw std::runtime_error("Wayland connection lost");
        }
        // Past the deadline this still takes in what has arrived.
        pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
        const int ready = ::poll(&fd, 1, milliseconds_until(deadline));
        if (ready > 0) {
            if (wl_display_read_events(display_) < 0) {
                check();
                throw std::runtime_error("Wayland connection lost");
            }
        } else {
            wl_display_cancel_read(display_);
            if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot wait on the Wayland connection");
        }
        if (wl_display_dispatch_pending(display_) < 0) {
            check();
            throw std::runtime_error("Wayland connection lost");
        }
        if (done()) return true;
        if (ready == 0 && clock::now() >= deadline) return false;
    }
}

void connection::dispatch_pending() {
    dispatch_until([] { return false; }, clock::now());
}

void connection::roundtrip(clock::time_point deadline) {
    bool answered = false;
    wl_callback* callback = wl_display_sync(display_);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &answered);
    bool ok = false;
    try {
        ok = dispatch_until([&] { return answered; }, deadline);
    } catch (...) {
        wl_callback_destroy(callback);
        throw;
    }
    wl_callback_destroy(callback);
    if (!ok) throw std::runtime_error("the compositor does not answer");
}

bool compositor_offers_backend() {
    try {
        const connection probe;
        for (const char* needed : {"zwlr_screencopy_manager_v1", "zwlr_virtual_pointer_manager_v1",
                                   "zwp_virtual_keyboard_manager_v1", "wl_seat", "wl_shm"})
            if (probe.find_global(needed) == nullptr) return false;
        return !probe.outputs().empty();
    } catch (const std::runtime_error&) {
        return false;
    }
}

owned_fd::~owned_fd() {
    if (fd_ >= 0) ::close(fd_);
}

int memory_file(const std::string& name, const void* contents, std::size_t size) {
    const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("cannot create a memory file: ") + std::strerror(errno));
    owned_fd owner(fd);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error(std::string("cannot size a memory file: ") + std::strerror(errno));
    if (contents != nullptr && size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) throw std::runtime_error(std::string("cannot map a memory file: ") + std::strerror(errno));
        std::memcpy(map, contents, size);
        ::munmap(map, size);
    }
    return owner.release();
}

shm_buffer::shm_buffer(wl_shm* shm, int width, int height, int stride, std::uint32_t format)
    : width_(width), height_(height), stride_(stride), format_(format) {
    if (width <= 0 || height <= 0 || stride < width * 4) throw std::runtime_error("unusable buffer size");
    size_ = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    owned_fd fd(memory_file("quillmere-frame", nullptr, size_));
    memory_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (memory_ == MAP_FAILED) {
        memory_ = nullptr;
        throw std::runtime_error(std::string("cannot map a frame buffer: ") + std::strerror(errno));
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd.get(), static_cast<std::int32_t>(size_));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
    wl_shm_pool_destroy(pool);
}

shm_buffer::~shm_buffer() {
    if (buffer_ != nullptr) wl_buffer_destroy(buffer_);
    if (memory_ != nullptr) ::munmap(memory_, size_);
}

} // namespace quillmere::wlroots
