// Screen capture on wlroots compositors: each capture context has its own
// Wayland connection; grabs copy outputs into wl_shm buffers through the
// screencopy protocol, and changes are learnt from frames copied "with
// damage", which the compositor completes only once an output has changed.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/wlroots/backend.h"
#include "platform/wlroots/connection.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace quillmere::wlroots {
namespace {

struct rectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

std::optional<rectangle> intersection(const rectangle& a, const rectangle& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return rectangle{left, top, right - left, bottom - top};
}

// Both are stored as blue, green, red, fourth byte on a little-endian
// machine, the layout the frame pipeline takes.
bool usable_format(std::uint32_t format) {
    return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
}

// One screencopy frame from its request to its end (ready or failed).
class copy_frame {
public:
    copy_frame(connection& conn, zwlr_screencopy_manager_v1* manager, wl_output* output,
               const std::optional<rectangle>& part)
        : conn_(conn), version_(conn.bound_version(manager)) {
        frame_ = part ? zwlr_screencopy_manager_v1_capture_output_region(manager, 0, output, part->x, part->y,
                                                                          part->width, part->height)
                      : zwlr_screencopy_manager_v1_capture_output(manager, 0, output);
        static const zwlr_screencopy_frame_v1_listener listener = {
            on_buffer, on_flags, on_ready, on_failed, on_damage, on_linux_dmabuf, on_buffer_done};
        zwlr_screencopy_frame_v1_add_listener(frame_, &listener, this);
    }
    ~copy_frame() { zwlr_screencopy_frame_v1_destroy(frame_); }
    copy_frame(const copy_frame&) = delete;
    copy_frame& operator=(const copy_frame&) = delete;

    // Waits for the buffer the compositor asks for, makes `buffer` fit it and
    // asks for the copy. Throws when no usable buffer is offered.
    void start_copy(wl_shm* shm, std::unique_ptr<shm_buffer>& buffer, bool with_damage) {
        const auto deadline = clock::now() + COMPOSITOR_ANSWER_TIMEOUT;
        // Before version 3 the buffer events come at once, before a round
        // trip's answer; from version 3 on, buffer_done ends them.
        if (version_ >= 3) {
            if (!conn_.dispatch_until([&] { return buffer_done_ || failed_; }, deadline))
                throw std::runtime_error("the compositor offers no buffer for a screen copy");
        } else {
            conn_.roundtrip(deadline);
        }
        if (failed_) throw std::runtime_error("the compositor cannot copy the screen");
        if (!offered_) throw std::runtime_error("the compositor offers no 32-bit buffer for a screen copy");
        if (!buffer || buffer->width() != width_ || buffer->height() != height_ || buffer->stride() != stride_ ||
            buffer->format() != format_)
            buffer = std::make_unique<shm_buffer>(shm, width_, height_, stride_, format_);
        if (with_damage)
            zwlr_screencopy_frame_v1_copy_with_damage(frame_, buffer->get());
        else
            zwlr_screencopy_frame_v1_copy(frame_, buffer->get());
        conn_.flush(deadline);
    }

    bool finished() const { return ready_ || failed_; }
    bool ready() const { return ready_; }
    bool y_inverted() const { return y_invert_; }
    const std::vector<rectangle>& damage() const { return damage_; }

private:
    static copy_frame& self(void* data) { return *static_cast<copy_frame*>(data); }
    static void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                          std::uint32_t height, std::uint32_t stride) {
        auto& f = self(data);
        if (f.offered_ || !usable_format(format)) return;
        f.offered_ = true;
        f.format_ = format;
        f.width_ = static_cast<int>(width);
        f.height_ = static_cast<int>(height);
        f.stride_ = static_cast<int>(stride);
    }
    static void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        self(data).y_invert_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    }
    static void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
        self(data).ready_ = true;
    }
    static void on_failed(void* data, zwlr_screencopy_frame_v1*) { self(data).failed_ = true; }
    static void on_damage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
                          std::uint32_t width, std::uint32_t height) {
        self(data).damage_.push_back(
            {static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height)});
    }
    static void on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) { self(data).buffer_done_ = true; }

    connection& conn_;
    std::uint32_t version_;
    zwlr_screencopy_frame_v1* frame_ = nullptr;
    bool offered_ = false;
    std::uint32_t format_ = 0;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
    bool buffer_done_ = false;
    bool y_invert_ = false;
    bool ready_ = false;
    bool failed_ = false;
    std::vector<rectangle> damage_;
};

class wlroots_capture_context final : public capture_context {
public:
    wlroots_capture_context() {
        if (conn_.find_global(zwlr_screencopy_manager_v1_interface.name) == nullptr)
            throw std::runtime_error("the compositor offers no screencopy");
        shm_ = static_cast<wl_shm*>(conn_.bind(&wl_shm_interface, 1));
        manager_ = static_cast<zwlr_screencopy_manager_v1*>(conn_.bind(&zwlr_screencopy_manager_v1_interface, 3));
    }

    ~wlroots_capture_context() override {
        watchers_.clear(); // frames and buffers before the connection
        grab_buffer_.reset();
        zwlr_screencopy_manager_v1_destroy(manager_);
        wl_shm_destroy(shm_);
    }

    std::vector<monitor_region> monitors() override {
        conn_.dispatch_pending();
        const auto outputs = conn_.outputs();
        std::vector<monitor_region> list{{}};
        if (outputs.empty()) return list;
        int left = outputs[0].x, top = outputs[0].y, right = left, bottom = top;
        for (const auto& o : outputs) {
            list.push_back({o.x, o.y, o.width, o.height});
            left = std::min(left, o.x);
            top = std::min(top, o.y);
            right = std::max(right, o.x + o.width);
            bottom = std::max(bottom, o.y + o.height);
        }
        list[0] = {left, top, right - left, bottom - top};
        return list;
    }

    captured_image grab(const monitor_region& region) override {
        conn_.dispatch_pending();
        if (region.width <= 0 || region.height <= 0) throw std::runtime_error("empty capture region");
        const rectangle wanted{region.x, region.y, region.width, region.height};
        struct piece {
            output_entry output;
            rectangle part; // in the layout
        };
        std::vector<piece> pieces;
        for (const auto& o : conn_.outputs())
            if (auto part = intersection(wanted, {o.x, o.y, o.width, o.height})) pieces.push_back({o, *part});
        if (pieces.empty()) throw std::runtime_error("capture region off screen");
        const std::uint32_t fresh = fresh_output_;
        fresh_output_ = 0;

        // Right after a wait that saw the change, the frame that showed it is
        // the newest while the watcher has had no frame since: no need to
        // wait for the compositor's next one. A watcher that had one (the
        // screen changed again while the caller paced itself) is brought up
        // to date and the grab copies the screen anew.
        if (pieces.size() == 1 && pieces[0].part.width == wanted.width && pieces[0].part.height == wanted.height &&
            pieces[0].output.name == fresh)
            for (const auto& w : watchers_) {
                if (w->output.name != fresh) continue;
                if (w->frame->finished()) {
                    if (!w->frame->ready()) throw std::runtime_error("the compositor cannot copy the screen");
                    changed_pixels(*w, wanted);
                    restart(*w);
                } else if (w->previous_usable()) {
                    return copy_of_previous(*w, {wanted.x - w->output.x, wanted.y - w->output.y, wanted.width, wanted.height});
                }
            }

        // The common case: one output holds the whole region.
        if (pieces.size() == 1 && pieces[0].part.width == wanted.width && pieces[0].part.height == wanted.height) {
            const bool inverted = copy(pieces[0].output, pieces[0].part);
            if (!inverted && grab_buffer_->width() == wanted.width && grab_buffer_->height() == wanted.height)
                return {wanted.width, wanted.height, grab_buffer_->stride(), grab_buffer_->pixels()};
        }
        // Otherwise each output's part goes to its place in one image;
        // what no output shows stays black.
        const int stride = wanted.width * 4;
        composed_.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(wanted.height), 0);
        for (const auto& p : pieces) {
            const bool inverted = copy(p.output, p.part);
            const int rows = std::min(p.part.height, grab_buffer_->height());
            const int bytes = std::min(p.part.width, grab_buffer_->width()) * 4;
            for (int row = 0; row < rows; ++row) {
                const int source_row = inverted ? grab_buffer_->height() - 1 - row : row;
                std::memcpy(composed_.data() + static_cast<std::size_t>(p.part.y - wanted.y + row) * stride +
                                static_cast<std::size_t>(p.part.x - wanted.x) * 4,
                            grab_buffer_->pixels() + static_cast<std::size_t>(source_row) * grab_buffer_->stride(),
                            static_cast<std::size_t>(bytes));
            }
        }
        return {wanted.width, wanted.height, stride, composed_.data()};
    }

    bool wait_for_change(const monitor_region& region, clock::time_point deadline) override {
        conn_.dispatch_pending();
        fresh_output_ = 0;
        if (conn_.bound_version(manager_) < ZWLR_SCREENCOPY_FRAME_V1_COPY_WITH_DAMAGE_SINCE_VERSION) return true;
        const rectangle wanted{region.x, region.y, region.width, region.height};
        // One frame waiting for damage on each output the region touches.
        const auto outputs = conn_.outputs();
        std::erase_if(watchers_, [&](const std::unique_ptr<watcher>& w) {
            return std::none_of(outputs.begin(), outputs.end(), [&](const output_entry& o) {
                return o.name == w->output.name && intersection(wanted, {o.x, o.y, o.width, o.height});
            });
        });
        for (const auto& o : outputs) {
            if (!intersection(wanted, {o.x, o.y, o.width, o.height})) continue;
            if (std::none_of(watchers_.begin(), watchers_.end(),
                             [&](const std::unique_ptr<watcher>& w) { return w->output.name == o.name; })) {
                watchers_.push_back(std::make_unique<watcher>(o));
                restart(*watchers_.back());
            }
        }
        if (change_pending_) {
            change_pending_ = false;
            return true;
        }
        for (;;) {
            const bool finished = conn_.dispatch_until(
                [&] {
                    return std::any_of(watchers_.begin(), watchers_.end(),
                                       [](const std::unique_ptr<watcher>& w) { return w->frame->finished(); });
                },
                deadline);
            if (!finished) return false;
            bool touched = false;
            for (auto& w : watchers_) {
                if (!w->frame->finished()) continue;
                if (!w->frame->ready()) throw std::runtime_error("the compositor cannot copy the screen");
                if (changed_pixels(*w, wanted)) {
                    touched = true;
                    fresh_output_ = w->output.name;
                }
                restart(*w);
            }
            if (touched) return true;
        }
    }

private:
    struct watcher {
        explicit watcher(const output_entry& o) : output(o) {}
        output_entry output;
        std::unique_ptr<copy_frame> frame;
        std::unique_ptr<shm_buffer> buffer;
        // The output as the watcher's last frame showed it, rows of
        // `previous_stride` bytes; empty before the first frame.
        std::vector<std::uint8_t> previous;
        int previous_stride = 0;
        bool previous_inverted = false;
        bool previous_usable() const {
            return !previous.empty() && !previous_inverted &&
                   previous.size() == static_cast<std::size_t>(previous_stride) * static_cast<std::size_t>(output.height);
        }
    };

    // `part` (in output coordinates) of the watcher's last frame, as a grab.
    captured_image copy_of_previous(const watcher& w, const rectangle& part) {
        const int stride = part.width * 4;
        composed_.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(part.height));
        for (int row = 0; row < part.height; ++row)
            std::memcpy(composed_.data() + static_cast<std::size_t>(row) * stride,
                        w.previous.data() + static_cast<std::size_t>(part.y + row) * w.previous_stride +
                            static_cast<std::size_t>(part.x) * 4,
                        static_cast<std::size_t>(stride));
        return {part.width, part.height, stride, composed_.data()};
    }

    // Whether the pixels of `wanted` (in the layout) differ in the frame the
    // watcher just got from its last one, within the damage the compositor
    // reported. The compositor reports damage where nothing changed too (a
    // frame drawn for another client's copy counts as wholly damaged), so
    // the pixels decide. Brings the watcher's copy up to date.
    static bool changed_pixels(watcher& w, const rectangle& wanted) {
        const shm_buffer& now = *w.buffer;
        const std::size_t size = static_cast<std::size_t>(now.stride()) * static_cast<std::size_t>(now.height());
        const bool comparable = w.previous.size() == size && !w.frame->y_inverted() &&
                                now.width() == w.output.width && now.height() == w.output.height;
        bool changed = false;
        for (const auto& d : w.frame->damage()) {
            const auto in_region = intersection(wanted, {w.output.x + d.x, w.output.y + d.y, d.width, d.height});
            if (!in_region) continue;
            if (!comparable) {
                changed = true;
                break;
            }
            // The part of the region in this damage, in buffer coordinates.
            const auto part = intersection({in_region->x - w.output.x, in_region->y - w.output.y, in_region->width,
                                            in_region->height},
                                           {0, 0, now.width(), now.height()});
            if (!part) continue;
            for (int row = part->y; row < part->y + part->height && !changed; ++row) {
                const std::size_t at = static_cast<std::size_t>(row) * now.stride() + static_cast<std::size_t>(part->x) * 4;
                changed = std::memcmp(now.pixels() + at, w.previous.data() + at, static_cast<std::size_t>(part->width) * 4) != 0;
            }
            if (changed) break;
        }
        w.previous.assign(now.pixels(), now.pixels() + size);
        w.previous_stride = now.stride();
        w.previous_inverted = w.frame->y_inverted();
        return changed;
    }

    void restart(watcher& w) {
        w.frame.reset();
        wl_output* proxy = conn_.output_proxy(w.output.name);
        if (proxy == nullptr) throw std::runtime_error("the monitor has gone");
        w.frame = std::make_unique<copy_frame>(conn_, manager_, proxy, std::nullopt);
        w.frame->start_copy(shm_, w.buffer, true);
    }

    // Copies `part` (in the layout) of `output` into grab_buffer_; tells
    // whether its rows came bottom first.
    bool copy(const output_entry& output, const rectangle& part) {
        wl_output* proxy = conn_.output_proxy(output.name);
        if (proxy == nullptr) throw std::runtime_error("the monitor has gone");
        const bool whole = part.x == output.x && part.y == output.y && part.width == output.width &&
                           part.height == output.height;
        copy_frame frame(conn_, manager_, proxy,
                         whole ? std::nullopt
                               : std::optional<rectangle>({part.x - output.x, part.y - output.y, part.width, part.height}));
        frame.start_copy(shm_, grab_buffer_, false);
        if (!conn_.dispatch_until([&] { return frame.finished(); }, clock::now() + COMPOSITOR_ANSWER_TIMEOUT))
            throw std::runtime_error("the compositor does not copy the screen");
        if (!frame.ready()) throw std::runtime_error("the compositor cannot copy the screen");
        return frame.y_inverted();
    }

    connection conn_;
    wl_shm* shm_ = nullptr;
    zwlr_screencopy_manager_v1* manager_ = nullptr;
    std::unique_ptr<shm_buffer> grab_buffer_;
    std::vector<std::uint8_t> composed_;
    std::vector<std::unique_ptr<watcher>> watchers_;
    bool change_pending_ = true; // the first wait answers at once
    std::uint32_t fresh_output_ = 0; // the output whose change the last wait saw, until the next grab
};

} // namespace

std::unique_ptr<capture_context> open_capture_context() { return std::make_unique<wlroots_capture_context>(); }

} // namespace quillmere::wlroots
