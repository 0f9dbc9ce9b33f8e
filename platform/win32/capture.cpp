// Screen capture through GDI: BitBlt from the screen into a 32-bit top-down
// DIB section. Regions are in pixels from the top left corner of the virtual
// desktop (all monitors together), so entry 0 of the monitor list always
// starts at (0, 0) as it does on other systems.
#include "platform/capture.h"

#include "win32_handles.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quillmere {
namespace {

struct virtual_desktop {
    int x, y, width, height;
};

virtual_desktop current_virtual_desktop() {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

struct monitor_list {
    virtual_desktop desk;
    std::vector<monitor_region> primary;
    std::vector<monitor_region> others;
};

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* list = reinterpret_cast<monitor_list*>(data);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    monitor_region region{info.rcMonitor.left - list->desk.x, info.rcMonitor.top - list->desk.y,
                          info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
    ((info.dwFlags & MONITORINFOF_PRIMARY) != 0 ? list->primary : list->others).push_back(region);
    return TRUE;
}

class gdi_capture_context final : public capture_context {
public:
    gdi_capture_context() : screen_(nullptr), memory_(screen_.get()) {
        if (screen_.get() == nullptr || memory_.get() == nullptr)
            throw std::runtime_error("cannot open the screen for capture");
    }

    ~gdi_capture_context() override {
        if (previous_ != nullptr) SelectObject(memory_.get(), previous_);
    }

    std::vector<monitor_region> monitors() override {
        monitor_list list{current_virtual_desktop(), {}, {}};
        EnumDisplayMonitors(nullptr, nullptr, &add_monitor, reinterpret_cast<LPARAM>(&list));
        std::vector<monitor_region> result{{0, 0, list.desk.width, list.desk.height}};
        result.insert(result.end(), list.primary.begin(), list.primary.end());
        result.insert(result.end(), list.others.begin(), list.others.end());
        return result;
    }

    captured_image grab(const monitor_region& region) override {
        virtual_desktop desk = current_virtual_desktop();
        if (region.width <= 0 || region.height <= 0 || region.x < 0 || region.y < 0 ||
            region.x + region.width > desk.width || region.y + region.height > desk.height)
            throw std::runtime_error("capture region is off the screen");
        ensure_bitmap(region.width, region.height);
        if (!BitBlt(memory_.get(), 0, 0, region.width, region.height, screen_.get(), desk.x + region.x,
                    desk.y + region.y, SRCCOPY | CAPTUREBLT))
            throw std::runtime_error("cannot copy the screen (BitBlt failed)");
        GdiFlush();
        return {width_, height_, width_ * 4, static_cast<const std::uint8_t*>(bits_)};
    }

private:
    void ensure_bitmap(int width, int height) {
        if (bitmap_.get() != nullptr && width == width_ && height == height_) return;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;    // blue, green, red, ignored
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(screen_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (bitmap == nullptr) throw std::runtime_error("cannot make a capture bitmap");
        HGDIOBJ old = SelectObject(memory_.get(), bitmap);
        if (previous_ == nullptr) previous_ = old;
        bitmap_.reset(bitmap); // the bitmap it replaces is no longer selected
        bits_ = bits;
        width_ = width;
        height_ = height;
    }

    win32::window_dc screen_;
    win32::memory_dc memory_;
    win32::gdi_object<HBITMAP> bitmap_;
    HGDIOBJ previous_ = nullptr;
    void* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

} // namespace

std::unique_ptr<capture_context> open_capture_context() {
    win32::become_dpi_aware();
    return std::make_unique<gdi_capture_context>();
}

} // namespace quillmere
