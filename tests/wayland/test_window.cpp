/*
 * Runs a Wayland client with a fullscreen xdg toplevel whose events are handled on its own thread.
 * The constructor binds the compositor, shm, xdg_wm_base and the first seat, and installs the
 * listeners. It then starts run(), which reads and dispatches events until a byte is written to
 * the wake pipe. Listeners record size, configures, frames, focus, pointer events, keys and text
 * into impl under its mutex and notify `changed`. The public methods wait on that, for at most
 * WAIT (5 s). Each paint makes a new shm buffer, and these are kept until the destructor frees
 * them.
 */
#include "tests/wayland/test_window.h"

#include <linux/input-event-codes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "xdg-shell-client-protocol.h"

namespace quillmere::wayland_testing {
namespace {

using namespace std::chrono_literals;
constexpr auto WAIT = 5s;

} // namespace

struct test_window::impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer_device = nullptr;
    wl_keyboard* keyboard_device = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shell_surface = nullptr;
    xdg_toplevel* toplevel = nullptr;

    // The xkb context lives as long as impl; the destructor unrefs it.
    xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    int width = 0;
    int height = 0;
    bool configured = false;
    // Counts configure events, so the constructor can tell whether the compositor configured the
    // window again after a paint.
    int configures = 0;
    bool frame_done = false;
    bool keyboard_focus = false;
    double pointer_x = 0;
    double pointer_y = 0;
    std::vector<pointer_event> pointer_events;
    std::vector<key_event> key_events;
    std::string text;

    struct buffer {
        wl_buffer* proxy = nullptr;
        void* memory = nullptr;
        std::size_t size = 0;
    };
    // Buffers are never reused or released before destruction; every paint() adds one.
    std::vector<buffer> buffers;

    // Writing a byte to wake[1] makes run() cancel its read and return.
    int wake[2] = {-1, -1};
    std::thread loop;

    // Returns false when the predicate is still false after WAIT. The predicate is evaluated with
    // the mutex held.
    template <class Predicate>
    bool wait(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, WAIT, predicate);
    }

    // Uses the prepare_read/read_events protocol. prepare_read fails while events are queued, so
    // those are dispatched first, and every prepared read is either read or cancelled. run()
    // returns on a wake byte, on a read or dispatch error, or on an error or hangup on the display
    // fd.
    void run() {
        const int fd = wl_display_get_fd(display);
        for (;;) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            wl_display_flush(display);
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            if ((fds[1].revents & POLLIN) != 0) {
                wl_display_cancel_read(display);
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                if (wl_display_read_events(display) < 0) return;
            } else {
                wl_display_cancel_read(display);
                if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
            }
            if (wl_display_dispatch_pending(display) < 0) return;
        }
    }

    // Must hold mutex.
    void paint_locked(std::uint32_t colour, const std::vector<painted_rectangle>& rectangles,
                      const painted_rectangle& damage) {
        // XRGB8888 uses 4 bytes per pixel. For 1920x1080 the stride is 7680 and the size is
        // 8,294,400 bytes.
        const int stride = width * 4;
        const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
        const int fd = ::memfd_create("test-window", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make a buffer");
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        auto* pixels = static_cast<std::uint32_t*>(memory);
        // Rectangles are checked in order, so where they overlap the later one's colour wins. The
        // top byte is set to 0xff.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint32_t c = colour;
                for (const auto& r : rectangles)
                    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) c = r.colour;
                pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x] = 0xff000000u | c;
            }
        // The pool and fd are released right after the buffer is made. The buffer and the mapping
        // in `buffers` keep the pixels.
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
        wl_buffer* proxy = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
        ::close(fd);
        buffers.push_back({proxy, memory, size});
        wl_surface_attach(surface, proxy, 0, 0);
        if (damage.width > 0)
            wl_surface_damage_buffer(surface, damage.x, damage.y, damage.width, damage.height);
        else
            wl_surface_damage_buffer(surface, 0, 0, width, height);
        // frame_done is cleared before the frame callback is requested, so paint() waits for the
        // frame of this commit.
        frame_done = false;
        wl_callback* callback = wl_surface_frame(surface);
        // Runs on the loop thread; it destroys the one-shot callback before taking the mutex.
        static const wl_callback_listener listener = {[](void* data, wl_callback* cb, std::uint32_t) {
            auto* self = static_cast<impl*>(data);
            wl_callback_destroy(cb);
            std::lock_guard lock(self->mutex);
            self->frame_done = true;
            self->changed.notify_all();
        }};
        wl_callback_add_listener(callback, &listener, this);
        wl_surface_commit(surface);
        wl_display_flush(display);
    }

    // Called with the mutex held. Evdev codes are 8 below xkb keycodes. key_event takes the
    // level-0 keysym of layout 0 for presses and releases, while text uses the current modifier
    // state.
    void record_key(std::uint32_t key, bool pressed) {
        if (keymap == nullptr) return;
        const xkb_keycode_t keycode = key + 8;
        const xkb_keysym_t* syms = nullptr;
        const xkb_keysym_t base = xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms) > 0 ? syms[0] : 0;
        key_events.push_back({pressed, base});
        if (!pressed) return;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, keycode);
        // Return and Tab are mapped explicitly because their UTF-8 is a control character, which
        // the check below drops. A 4-byte character such as an emoji fits in utf8.
        if (sym == XKB_KEY_Return) {
            text += '\n';
        } else if (sym == XKB_KEY_Tab) {
            text += '\t';
        } else {
            char utf8[16] = {};
            xkb_state_key_get_utf8(state, keycode, utf8, sizeof utf8);
            if (static_cast<unsigned char>(utf8[0]) >= 0x20 && utf8[0] != 0x7f) text += utf8;
        }
    }
};

// Up to the thread's start, the registry events are dispatched on this thread by
// wl_display_roundtrip.
test_window::test_window(std::uint32_t colour) : impl_(std::make_unique<impl>()) {
    impl& w = *impl_;
    w.display = wl_display_connect(nullptr);
    if (w.display == nullptr) throw std::runtime_error("the test window cannot connect to the compositor");
    w.registry = wl_display_get_registry(w.display);
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
            auto& w = *static_cast<impl*>(data);
            const std::string iface = interface;
            // Binds wl_compositor at version 4, wl_shm and xdg_wm_base at version 1, and the first
            // wl_seat at min(advertised, 5). Later seats are ignored.
            if (iface == wl_compositor_interface.name)
                w.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
            else if (iface == wl_shm_interface.name)
                w.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            else if (iface == xdg_wm_base_interface.name)
                w.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
            else if (iface == wl_seat_interface.name && w.seat == nullptr)
                w.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(w.registry, &registry_listener, &w);
    // The roundtrip returns after every global has been announced, so the check below sees them
    // all.
    wl_display_roundtrip(w.display);
    if (w.compositor == nullptr || w.shm == nullptr || w.wm_base == nullptr || w.seat == nullptr)
        throw std::runtime_error("the compositor lacks a global the test window needs");

    static const xdg_wm_base_listener wm_base_listener = {
        [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }};
    xdg_wm_base_add_listener(w.wm_base, &wm_base_listener, &w);

    static const wl_pointer_listener pointer_listener = {
        [](void* data, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) { // enter
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            w.pointer_x = wl_fixed_to_double(x);
            w.pointer_y = wl_fixed_to_double(y);
            w.pointer_events.push_back({pointer_event::motion, static_cast<int>(w.pointer_x), static_cast<int>(w.pointer_y)});
            w.changed.notify_all();
        },
        [](void*, wl_pointer*, std::uint32_t, wl_surface*) {}, // leave
        [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) { // motion
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            w.pointer_x = wl_fixed_to_double(x);
            w.pointer_y = wl_fixed_to_double(y);
            w.pointer_events.push_back({pointer_event::motion, static_cast<int>(w.pointer_x), static_cast<int>(w.pointer_y)});
            w.changed.notify_all();
        },
        [](void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button, std::uint32_t state) {
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            w.pointer_events.push_back({state == WL_POINTER_BUTTON_STATE_PRESSED ? pointer_event::press : pointer_event::release,
                                        static_cast<int>(w.pointer_x), static_cast<int>(w.pointer_y), button});
            w.changed.notify_all();
        },
        [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}, // axis
        [](void*, wl_pointer*) {},                                           // frame
        [](void*, wl_pointer*, std::uint32_t) {},                            // axis_source
        [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},             // axis_stop
        [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},              // axis_discrete
        [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},              // axis_value120
    };
    static const wl_keyboard_listener keyboard_listener = {
        [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) { // keymap
            auto& w = *static_cast<impl*>(data);
            if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
                void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (text != MAP_FAILED) {
                    xkb_keymap* keymap = xkb_keymap_new_from_buffer(w.xkb, static_cast<const char*>(text),
                                                                    strnlen(static_cast<const char*>(text), size),
                                                                    XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
                    ::munmap(text, size);
                    if (keymap != nullptr) {
                        std::lock_guard lock(w.mutex);
                        if (w.state != nullptr) xkb_state_unref(w.state);
                        if (w.keymap != nullptr) xkb_keymap_unref(w.keymap);
                        w.keymap = keymap;
                        w.state = xkb_state_new(keymap);
                        w.changed.notify_all();
                    }
                }
            }
            ::close(fd);
        },
        [](void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) { // enter
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            w.keyboard_focus = true;
            w.changed.notify_all();
        },
        [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},            // leave
        [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            w.record_key(key, state == WL_KEYBOARD_KEY_STATE_PRESSED);
            w.changed.notify_all();
        },
        [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
           std::uint32_t locked, std::uint32_t group) {
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            if (w.state != nullptr) xkb_state_update_mask(w.state, depressed, latched, locked, 0, 0, group);
        },
        [](void*, wl_keyboard*, std::int32_t, std::int32_t) {}, // repeat_info
    };
    static const wl_seat_listener seat_listener = {
        [](void* data, wl_seat* seat, std::uint32_t caps) {
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            w.changed.notify_all();
            if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && w.pointer_device == nullptr) {
                w.pointer_device = wl_seat_get_pointer(seat);
                wl_pointer_add_listener(w.pointer_device, &pointer_listener, &w);
            }
            if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && w.keyboard_device == nullptr) {
                w.keyboard_device = wl_seat_get_keyboard(seat);
                wl_keyboard_add_listener(w.keyboard_device, &keyboard_listener, &w);
            }
        },
        [](void*, wl_seat*, const char*) {}};
    wl_seat_add_listener(w.seat, &seat_listener, &w);

    w.surface = wl_compositor_create_surface(w.compositor);
    w.shell_surface = xdg_wm_base_get_xdg_surface(w.wm_base, w.surface);
    // Every configure is acked at once, and then counted.
    static const xdg_surface_listener surface_listener = {[](void* data, xdg_surface* surface, std::uint32_t serial) {
        auto& w = *static_cast<impl*>(data);
        xdg_surface_ack_configure(surface, serial);
        std::lock_guard lock(w.mutex);
        w.configured = true;
        ++w.configures;
        w.changed.notify_all();
    }};
    xdg_surface_add_listener(w.shell_surface, &surface_listener, &w);
    w.toplevel = xdg_surface_get_toplevel(w.shell_surface);
    static const xdg_toplevel_listener toplevel_listener = {
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
            auto& w = *static_cast<impl*>(data);
            std::lock_guard lock(w.mutex);
            if (width > 0 && height > 0) {
                w.width = width;
                w.height = height;
            }
        },
        [](void*, xdg_toplevel*) {},                                 // close
        [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},     // configure_bounds
        [](void*, xdg_toplevel*, wl_array*) {}};                     // wm_capabilities
    xdg_toplevel_add_listener(w.toplevel, &toplevel_listener, &w);
    xdg_toplevel_set_title(w.toplevel, "test window");
    xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
    // The first commit has no buffer, which makes the compositor send the first configure.
    wl_surface_commit(w.surface);

    if (::pipe2(w.wake, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    // The thread captures w by reference; impl is on the heap, so its address stays fixed.
    w.loop = std::thread([&w] { w.run(); });
    wl_display_flush(w.display);
    // A constructor that throws runs no destructor, so the catch stops the thread before impl, and
    // its joinable std::thread, are destroyed.
    try {
        if (!w.wait([&] { return w.configured; })) throw std::runtime_error("the test window was not configured");
        {
            // A size of its own choosing until the compositor sets one: the
            // size of the tests' output.
            std::lock_guard lock(w.mutex);
            if (w.width == 0) {
                w.width = 1920;
                w.height = 1080;
            }
        }
        // Painted again until the compositor has no new state for the window
        // (a fullscreen window may be configured again once it is shown), so
        // the tests' changes are theirs alone.
        for (int round = 0;; ++round) {
            int seen = 0;
            {
                std::lock_guard lock(w.mutex);
                seen = w.configures;
            }
            paint(colour);
            sync();
            std::lock_guard lock(w.mutex);
            if (w.configures == seen) break;
            if (round == 10) throw std::runtime_error("the test window is configured again and again");
        }
    } catch (...) {
        const char byte = 0;
        (void)!::write(w.wake[1], &byte, 1);
        w.loop.join();
        throw;
    }
}

// The loop thread is stopped first, so no listener runs while the objects are destroyed. The
// proxies are destroyed before the display disconnects.
test_window::~test_window() {
    impl& w = *impl_;
    if (w.loop.joinable()) {
        const char byte = 0;
        (void)!::write(w.wake[1], &byte, 1);
        w.loop.join();
    }
    for (auto& b : w.buffers) {
        wl_buffer_destroy(b.proxy);
        ::munmap(b.memory, b.size);
    }
    if (w.toplevel != nullptr) xdg_toplevel_destroy(w.toplevel);
    if (w.shell_surface != nullptr) xdg_surface_destroy(w.shell_surface);
    if (w.surface != nullptr) wl_surface_destroy(w.surface);
    if (w.pointer_device != nullptr) wl_pointer_destroy(w.pointer_device);
    if (w.keyboard_device != nullptr) wl_keyboard_destroy(w.keyboard_device);
    if (w.seat != nullptr) wl_seat_destroy(w.seat);
    if (w.wm_base != nullptr) xdg_wm_base_destroy(w.wm_base);
    if (w.shm != nullptr) wl_shm_destroy(w.shm);
    if (w.compositor != nullptr) wl_compositor_destroy(w.compositor);
    if (w.registry != nullptr) wl_registry_destroy(w.registry);
    if (w.display != nullptr) wl_display_disconnect(w.display);
    if (w.state != nullptr) xkb_state_unref(w.state);
    if (w.keymap != nullptr) xkb_keymap_unref(w.keymap);
    xkb_context_unref(w.xkb);
    for (int fd : w.wake)
        if (fd >= 0) ::close(fd);
}

// Under the lock, because the toplevel configure handler writes the size on the loop thread.
int test_window::width() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->width;
}

int test_window::height() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->height;
}

// The lock is held only while painting. wait() releases it, so the loop thread can set frame_done.
// paint() throws if no frame comes within WAIT.
void test_window::paint(std::uint32_t colour, const std::vector<painted_rectangle>& rectangles,
                        const painted_rectangle& damage) {
    impl& w = *impl_;
    {
        std::lock_guard lock(w.mutex);
        w.paint_locked(colour, rectangles, damage);
    }
    if (!w.wait([&] { return w.frame_done; })) throw std::runtime_error("the test window was not shown");
}

// wl_display_sync's done event comes after the compositor has handled every earlier request.
// `state` lives on this stack, and the request, its listener and the flush are all made under the
// mutex.
void test_window::sync() {
    impl& w = *impl_;
    struct pending {
        impl* window;
        bool answered = false;
    } state{&w};
    {
        std::lock_guard lock(w.mutex);
        wl_callback* callback = wl_display_sync(w.display);
        static const wl_callback_listener listener = {[](void* data, wl_callback* cb, std::uint32_t) {
            wl_callback_destroy(cb);
            auto* p = static_cast<pending*>(data);
            std::lock_guard lock(p->window->mutex);
            p->answered = true;
            p->window->changed.notify_all();
        }};
        wl_callback_add_listener(callback, &listener, &state);
        wl_display_flush(w.display);
    }
    if (!w.wait([&] { return state.answered; })) throw std::runtime_error("the compositor does not answer the test window");
}

// A keymap is required because record_key drops keys until one exists.
void test_window::wait_for_devices() {
    impl& w = *impl_;
    if (!w.wait([&] { return w.keyboard_focus && w.keymap != nullptr && w.pointer_device != nullptr; }))
        throw std::runtime_error("the test window got no keyboard focus or pointer");
    sync(); // the compositor knows of the window's pointer and keyboard
}

// Clears everything recorded so far, so a later wait counts only new events.
void test_window::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->pointer_events.clear();
    impl_->key_events.clear();
    impl_->text.clear();
}

// Counts UTF-8 bytes ("€" is 3). The wait's result is ignored, so after a timeout whatever text
// came is returned.
std::string test_window::wait_text(std::size_t bytes) {
    impl& w = *impl_;
    w.wait([&] { return w.text.size() >= bytes; });
    std::lock_guard lock(w.mutex);
    return w.text;
}

// As wait_text: returns a copy of every key event recorded so far, even if fewer than `count`
// came.
std::vector<key_event> test_window::wait_keys(std::size_t count) {
    impl& w = *impl_;
    w.wait([&] { return w.key_events.size() >= count; });
    std::lock_guard lock(w.mutex);
    return w.key_events;
}

std::vector<pointer_event> test_window::wait_pointer(std::size_t count) {
    impl& w = *impl_;
    w.wait([&] { return w.pointer_events.size() >= count; });
    std::lock_guard lock(w.mutex);
    return w.pointer_events;
}

// keys() and pointer() return a copy at once, without waiting.
std::vector<key_event> test_window::keys() {
    std::lock_guard lock(impl_->mutex);
    return impl_->key_events;
}

std::vector<pointer_event> test_window::pointer() {
    std::lock_guard lock(impl_->mutex);
    return impl_->pointer_events;
}

} // namespace quillmere::wayland_testing
