// Screen capture on X11: one display connection per capture context, grabs
// through a shared-memory image (MIT-SHM), the monitor list from XRandR and
// changes of the screen from DAMAGE. Plain XGetImage serves only a server
// without usable shared memory; without DAMAGE every wait reports a change.
#include "platform/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/desktop_choice.h"
#include "platform/x11/display.h"

namespace quillmere {
namespace {

using x11::display_connection;
using x11::error_trap;

// A System V shared memory segment attached to this process. Marked for
// removal as soon as the X server has attached it too (or when it goes),
// so it never outlives the process.
//
// The segment is attached over a fresh private mapping of its size rather
// than where the kernel picks: memory tools that follow the process's
// mappings see mmap but not shmat, and would otherwise take the pixels for
// whatever lived at that address before (a finished thread's stack).
class shm_segment {
public:
    explicit shm_segment(std::size_t size) {
        id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id_ < 0) throw std::runtime_error(std::string("cannot create a shared memory segment: ") + std::strerror(errno));
        void* place = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (place == MAP_FAILED) {
            int error = errno;
            shmctl(id_, IPC_RMID, nullptr);
            throw std::runtime_error(std::string("cannot reserve memory for a shared memory segment: ") + std::strerror(error));
        }
        void* address = shmat(id_, place, SHM_REMAP);
        if (address == reinterpret_cast<void*>(-1)) {
            int error = errno;
            munmap(place, size);
            shmctl(id_, IPC_RMID, nullptr);
            throw std::runtime_error(std::string("cannot attach a shared memory segment: ") + std::strerror(error));
        }
        address_ = static_cast<char*>(address);
    }
    ~shm_segment() {
        shmdt(address_);
        mark_for_removal();
    }
    shm_segment(const shm_segment&) = delete;
    shm_segment& operator=(const shm_segment&) = delete;

    int id() const { return id_; }
    char* address() const { return address_; }
    void mark_for_removal() {
        if (!removed_) shmctl(id_, IPC_RMID, nullptr);
        removed_ = true;
    }

private:
    int id_ = -1;
    char* address_ = nullptr;
    bool removed_ = false;
};

// An XImage whose pixels live in a segment shared with the X server.
// Declared after the display it belongs to, so it goes first.
class shm_image {
public:
    // Throws when the server refuses the segment; the caller then falls back.
    shm_image(Display* display, int width, int height) : display_(display) {
        int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                 nullptr, &info_, width, height);
        if (image_ == nullptr) throw std::runtime_error("cannot create a shared memory image");
        try {
            segment_ = std::make_unique<shm_segment>(static_cast<std::size_t>(image_->bytes_per_line) * height);
        } catch (...) {
            destroy_image();
            throw;
        }
        info_.shmid = segment_->id();
        info_.shmaddr = image_->data = segment_->address();
        info_.readOnly = False;
        error_trap trap(display);
        Status status = XShmAttach(display, &info_);
        if (status == 0 || trap.failed()) {
            // The server may not have attached; a detach of an unknown
            // segment is refused harmlessly, so nothing is left behind.
            destroy_image();
            throw std::runtime_error("the X server cannot attach the shared memory segment");
        }
        attached_ = true;
        segment_->mark_for_removal();
    }
    ~shm_image() {
        if (attached_) {
            error_trap trap(display_);
            XShmDetach(display_, &info_);
            trap.failed();
        }
        destroy_image();
    }
    shm_image(const shm_image&) = delete;
    shm_image& operator=(const shm_image&) = delete;

    XImage* get() const { return image_; }
    XShmSegmentInfo* info() { return &info_; }

private:
    void destroy_image() {
        if (image_ != nullptr) {
            image_->data = nullptr; // the segment owns the pixels
            XDestroyImage(image_);
            image_ = nullptr;
        }
    }

    Display* display_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    std::unique_ptr<shm_segment> segment_;
    bool attached_ = false;
};

struct ximage_deleter {
    void operator()(XImage* image) const {
        if (image != nullptr) XDestroyImage(image);
    }
};

// Only the layout every current X server uses for 24/32-bit colour.
void check_pixel_layout(const XImage* image) {
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
        image->green_mask != 0x00ff00 || image->blue_mask != 0x0000ff)
        throw std::runtime_error("unsupported pixel layout on the X server");
    if (image->bytes_per_line < image->width * 4) throw std::runtime_error("malformed image from the X server");
}

class x11_capture_context final : public capture_context {
public:
    x11_capture_context() {
        Display* display = display_.get();
        root_ = DefaultRootWindow(display);
        // The extension libraries make their process-wide records on first use
        // without a lock of their own: contexts opened at once on several
        // threads would each make one (and all but one would be lost).
        static std::mutex first_use;
        std::lock_guard lock(first_use);
        int major = 0, minor = 0;
        Bool pixmaps = False;
        use_shm_ = XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
        int event_base = 0, error_base = 0;
        has_randr_ = XRRQueryExtension(display, &event_base, &error_base) == True &&
                     XRRQueryVersion(display, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));
        watch_damage();
        display_.check();
    }

    ~x11_capture_context() override {
        shm_.reset(); // before the display connection closes
        plain_.reset();
        if (damage_ != 0 && !display_.broken()) {
            XDamageDestroy(display_.get(), damage_);
            XFixesDestroyRegion(display_.get(), damaged_parts_);
        }
    }

    bool wait_for_change(const monitor_region& region, std::chrono::steady_clock::time_point deadline) override {
        display_.check();
        if (damage_ == 0) return true;
        Display* display = display_.get();
        for (;;) {
            bool notified = false;
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == damage_event_base_ + XDamageNotify) notified = true;
            }
            display_.check();
            if (notified && damage_touches(region)) change_pending_ = true;
            if (change_pending_) {
                change_pending_ = false;
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            if (::poll(&connection, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR)
                throw std::runtime_error("cannot wait on the display connection");
        }
    }

    std::vector<monitor_region> monitors() override {
        display_.check();
        Display* display = display_.get();
        std::vector<monitor_region> list;

        Window root_return = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (XGetGeometry(display, root_, &root_return, &x, &y, &width, &height, &border, &depth) == 0) {
            display_.check();
            throw std::runtime_error("cannot read the screen size");
        }
        list.push_back({0, 0, static_cast<int>(width), static_cast<int>(height)});

        if (has_randr_) {
            int count = 0;
            XRRMonitorInfo* found = XRRGetMonitors(display, root_, True, &count);
            display_.check();
            if (found != nullptr) {
                std::vector<XRRMonitorInfo> ordered(found, found + std::max(count, 0));
                std::stable_partition(ordered.begin(), ordered.end(),
                                      [](const XRRMonitorInfo& m) { return m.primary != 0; });
                for (const auto& m : ordered) list.push_back({m.x, m.y, m.width, m.height});
                XRRFreeMonitors(found);
            }
        }
        return list;
    }

    captured_image grab(const monitor_region& region) override {
        display_.check();
        if (region.width <= 0 || region.height <= 0) throw std::runtime_error("empty capture region");
        if (use_shm_) {
            try {
                return grab_shared(region);
            } catch (const std::runtime_error&) {
                display_.check();
                if (!shm_refused_) throw;
                use_shm_ = false; // the server cannot share memory with us
            }
        }
        return grab_plain(region);
    }

private:
    // Asks the server to tell when the screen's content changes. The damage is
    // taken back (subtracted) each time it is read, so each change after that
    // brings a new notice.
    void watch_damage() {
        Display* display = display_.get();
        int error_base = 0, major = 0, minor = 0;
        if (XDamageQueryExtension(display, &damage_event_base_, &error_base) != True ||
            XDamageQueryVersion(display, &major, &minor) == 0)
            return;
        int fixes_event_base = 0;
        if (XFixesQueryExtension(display, &fixes_event_base, &error_base) != True ||
            XFixesQueryVersion(display, &major, &minor) == 0 || major < 2)
            return;
        error_trap trap(display);
        damaged_parts_ = XFixesCreateRegion(display, nullptr, 0);
        damage_ = XDamageCreate(display, root_, XDamageReportNonEmpty);
        if (trap.failed()) {
            damage_ = 0; // grabs still work; every wait reports a change
            return;
        }
    }

    // Takes the damage noticed so far and tells whether any of it lies in
    // `region`.
    bool damage_touches(const monitor_region& region) {
        Display* display = display_.get();
        XDamageSubtract(display, damage_, None, damaged_parts_);
        int count = 0;
        XRectangle bounds{};
        XRectangle* parts = XFixesFetchRegionAndBounds(display, damaged_parts_, &count, &bounds);
        display_.check();
        bool touches = false;
        for (int i = 0; i < count && parts != nullptr; ++i) {
            const XRectangle& r = parts[i];
            if (r.x < region.x + region.width && region.x < r.x + r.width && r.y < region.y + region.height &&
                region.y < r.y + r.height)
                touches = true;
        }
        if (parts != nullptr) XFree(parts);
        return touches;
    }

    captured_image grab_shared(const monitor_region& region) {
        Display* display = display_.get();
        if (!shm_ || shm_->get()->width != region.width || shm_->get()->height != region.height) {
            shm_.reset();
            try {
                shm_ = std::make_unique<shm_image>(display, region.width, region.height);
            } catch (const std::runtime_error&) {
                shm_refused_ = true;
                throw;
            }
        }
        XImage* image = shm_->get();
        error_trap trap(display);
        if (XShmGetImage(display, root_, image, region.x, region.y, AllPlanes) == 0) {
            display_.check();
            throw std::runtime_error("cannot grab the screen region");
        }
        display_.check();
        check_pixel_layout(image);
        return {image->width, image->height, image->bytes_per_line, reinterpret_cast<const std::uint8_t*>(image->data)};
    }

    captured_image grab_plain(const monitor_region& region) {
        Display* display = display_.get();
        plain_.reset();
        error_trap trap(display);
        plain_.reset(XGetImage(display, root_, region.x, region.y, static_cast<unsigned>(region.width),
                               static_cast<unsigned>(region.height), AllPlanes, ZPixmap));
        display_.check();
        if (!plain_) throw std::runtime_error("cannot grab the screen region");
        check_pixel_layout(plain_.get());
        return {plain_->width, plain_->height, plain_->bytes_per_line,
                reinterpret_cast<const std::uint8_t*>(plain_->data)};
    }

    display_connection display_;
    Window root_ = 0;
    bool use_shm_ = false;
    bool shm_refused_ = false;
    bool has_randr_ = false;
    int damage_event_base_ = 0;
    Damage damage_ = 0; // 0: the server cannot tell of changes
    XserverRegion damaged_parts_ = 0;
    bool change_pending_ = true; // the first wait answers at once
    std::unique_ptr<shm_image> shm_;
    std::unique_ptr<XImage, ximage_deleter> plain_;
};

} // namespace

std::unique_ptr<capture_context> x11::open_capture_context() { return std::make_unique<x11_capture_context>(); }

} // namespace quillmere
