// The PipeWire side of the portal backend. PipeWire calls back on the
// stream's own thread (a pw_thread_loop); the newest frame is kept under a
// mutex of this file's own and handed to waiting capture contexts through a
// condition variable.
#include "platform/portal/frame_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/param.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/portal/video_params.h"

namespace quillmere::portal {

struct frame_stream::impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    std::uint32_t node = 0;
    spa_hook core_listener{};
    spa_hook registry_listener{};
    spa_hook stream_listener{};

    // Written on the PipeWire thread only.
    qm_pixel_layout layout = QM_LAYOUT_UNUSABLE;
    int format_width = 0;
    int format_height = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> pixels; // the newest frame, rows of width * 4 bytes
    std::vector<std::uint8_t> incoming;
    int width = 0;
    int height = 0;
    std::uint64_t sequence = 0;
    bool ended = false;
    std::string end_reason;

    void finish(const std::string& reason) {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = true;
        end_reason = reason;
        changed.notify_all();
    }

    void throw_if_ended() const {
        if (ended) throw std::runtime_error(end_reason);
    }

    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto& s = *static_cast<impl*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            s.finish(std::string("the screen stream failed: ") + (error != nullptr ? error : "no reason given"));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            s.finish("the screen stream has ended");
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto& s = *static_cast<impl*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        qm_pixel_layout layout = QM_LAYOUT_UNUSABLE;
        std::uint32_t w = 0, h = 0;
        if (qm_video_format_parse(param, &layout, &w, &h) != 0 || layout == QM_LAYOUT_UNUSABLE) {
            s.layout = QM_LAYOUT_UNUSABLE;
            return;
        }
        s.layout = layout;
        s.format_width = static_cast<int>(w);
        s.format_height = static_cast<int>(h);
        std::uint8_t buffer[256];
        const spa_pod* params[] = {qm_video_buffers_param(buffer, sizeof buffer)};
        pw_stream_update_params(s.stream, params, 1);
    }

    static void on_process(void* data) {
        auto& s = *static_cast<impl*>(data);
        // Only the newest buffer matters: give the older ones back at once.
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(s.stream)) {
            if (newest != nullptr) pw_stream_queue_buffer(s.stream, newest);
            newest = b;
        }
        if (newest == nullptr) return;
        s.take(*newest->buffer);
        pw_stream_queue_buffer(s.stream, newest);
    }

    void take(const spa_buffer& buffer) {
        if (layout == QM_LAYOUT_UNUSABLE || buffer.n_datas < 1) return;
        const spa_data& d = buffer.datas[0];
        if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return; // nothing new in it
        if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return;
        const int w = format_width, h = format_height;
        const int stride = d.chunk->stride != 0 ? d.chunk->stride : w * 4;
        if (w <= 0 || h <= 0 || stride < w * 4) return;
        const std::size_t offset = d.chunk->offset % d.maxsize;
        if (offset + static_cast<std::size_t>(stride) * static_cast<std::size_t>(h - 1) + static_cast<std::size_t>(w) * 4 >
            d.maxsize)
            return;
        const auto* source = static_cast<const std::uint8_t*>(d.data) + offset;
        const std::size_t row = static_cast<std::size_t>(w) * 4;
        incoming.resize(row * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* from = source + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
            std::uint8_t* to = incoming.data() + static_cast<std::size_t>(y) * row;
            if (layout == QM_LAYOUT_BGRX) {
                std::memcpy(to, from, row);
            } else {
                for (std::size_t x = 0; x < row; x += 4) {
                    to[x] = from[x + 3];
                    to[x + 1] = from[x + 2];
                    to[x + 2] = from[x + 1];
                    to[x + 3] = from[x];
                }
            }
        }
        std::lock_guard lock(mutex);
        if (w == width && h == height && incoming == pixels) return; // the same picture again
        pixels.swap(incoming);
        width = w;
        height = h;
        ++sequence;
        changed.notify_all();
    }

    // The stream does not end when its source node goes (it waits to be
    // linked again): the node's removal from the registry ends it.
    static void on_global_remove(void* data, std::uint32_t id) {
        auto& s = *static_cast<impl*>(data);
        if (id == s.node) s.finish("the desktop ended the screen share");
    }

    static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        static_cast<impl*>(data)->finish(std::string("PipeWire failed: ") +
                                         (message != nullptr ? message : spa_strerror(res)));
    }
};

namespace {

void init_pipewire_once() {
    static const bool done = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

} // namespace

frame_stream::frame_stream(int fd, std::uint32_t node) : impl_(std::make_unique<impl>()) {
    init_pipewire_once();
    impl& s = *impl_;
    try {
        s.loop = pw_thread_loop_new("quillmere-screen", nullptr);
        if (s.loop == nullptr) throw std::runtime_error("cannot make a PipeWire loop");
        s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
        if (s.context == nullptr) throw std::runtime_error("cannot make a PipeWire context");
        if (pw_thread_loop_start(s.loop) < 0) throw std::runtime_error("cannot start the PipeWire loop");
    } catch (...) {
        if (fd >= 0) ::close(fd);
        close();
        throw;
    }
    pw_thread_loop_lock(s.loop);
    try {
        // pw_context_connect_fd takes the descriptor over, also when it fails.
        s.core = fd >= 0 ? pw_context_connect_fd(s.context, fd, nullptr, 0) : pw_context_connect(s.context, nullptr, 0);
        if (s.core == nullptr) throw std::runtime_error("cannot reach PipeWire for the screen's frames");
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = impl::on_core_error;
            return e;
        }();
        pw_core_add_listener(s.core, &s.core_listener, &core_events, &s);
        s.node = node;
        s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
        if (s.registry == nullptr) throw std::runtime_error("cannot watch PipeWire's nodes");
        static const pw_registry_events registry_events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global_remove = impl::on_global_remove;
            return e;
        }();
        pw_registry_add_listener(s.registry, &s.registry_listener, &registry_events, &s);

        s.stream = pw_stream_new(s.core, "quillmere-board",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (s.stream == nullptr) throw std::runtime_error("cannot make a PipeWire stream");
        static const pw_stream_events stream_events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = impl::on_state;
            e.param_changed = impl::on_param_changed;
            e.process = impl::on_process;
            return e;
        }();
        pw_stream_add_listener(s.stream, &s.stream_listener, &stream_events, &s);
        std::uint8_t buffer[1024];
        const spa_pod* params[] = {qm_video_format_param(buffer, sizeof buffer)};
        if (pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1) < 0)
            throw std::runtime_error("cannot connect to the screen's PipeWire stream");
    } catch (...) {
        pw_thread_loop_unlock(s.loop);
        close();
        throw;
    }
    pw_thread_loop_unlock(s.loop);
}

frame_stream::~frame_stream() { close(); }

void frame_stream::close() {
    impl& s = *impl_;
    if (s.loop != nullptr) pw_thread_loop_stop(s.loop); // no callback runs after this
    if (s.stream != nullptr) {
        spa_hook_remove(&s.stream_listener);
        pw_stream_destroy(s.stream);
        s.stream = nullptr;
    }
    if (s.registry != nullptr) {
        spa_hook_remove(&s.registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
        s.registry = nullptr;
    }
    if (s.core != nullptr) {
        spa_hook_remove(&s.core_listener);
        pw_core_disconnect(s.core);
        s.core = nullptr;
    }
    if (s.context != nullptr) {
        pw_context_destroy(s.context);
        s.context = nullptr;
    }
    if (s.loop != nullptr) {
        pw_thread_loop_destroy(s.loop);
        s.loop = nullptr;
    }
}

void frame_stream::wait_for_first_frame(clock::time_point deadline) {
    impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_until(lock, deadline, [&] { return s.ended || s.sequence > 0; }))
        throw std::runtime_error("the screen stream sends no frame");
    if (s.sequence == 0) s.throw_if_ended();
}

std::pair<int, int> frame_stream::size() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->width, impl_->height};
}

std::uint64_t frame_stream::newest() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sequence;
}

std::uint64_t frame_stream::wait_newer(std::uint64_t seen, clock::time_point deadline) {
    impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, deadline, [&] { return s.ended || s.sequence > seen; });
    s.throw_if_ended();
    return std::max(seen, s.sequence);
}

std::uint64_t frame_stream::copy(int x, int y, int width, int height, std::vector<std::uint8_t>& out) {
    impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    s.throw_if_ended();
    if (s.sequence == 0) throw std::runtime_error("the screen stream has sent no frame");
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > s.width || y + height > s.height)
        throw std::runtime_error("capture region off screen");
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t frame_row = static_cast<std::size_t>(s.width) * 4;
    out.resize(row * static_cast<std::size_t>(height));
    for (int r = 0; r < height; ++r)
        std::memcpy(out.data() + static_cast<std::size_t>(r) * row,
                    s.pixels.data() + static_cast<std::size_t>(y + r) * frame_row + static_cast<std::size_t>(x) * 4, row);
    return s.sequence;
}

void frame_stream::end(const std::string& reason) { impl_->finish(reason); }

bool frame_stream::ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

} // namespace quillmere::portal
