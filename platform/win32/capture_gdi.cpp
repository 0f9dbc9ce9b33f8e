#include "capture_gdi.h"

#include <stdexcept>

namespace quillmere::win32 {
namespace {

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

} // namespace

virtual_desktop current_virtual_desktop() {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

std::vector<monitor_region> current_monitors() {
    monitor_list list{current_virtual_desktop(), {}, {}};
    EnumDisplayMonitors(nullptr, nullptr, &add_monitor, reinterpret_cast<LPARAM>(&list));
    std::vector<monitor_region> result{{0, 0, list.desk.width, list.desk.height}};
    result.insert(result.end(), list.primary.begin(), list.primary.end());
    result.insert(result.end(), list.others.begin(), list.others.end());
    return result;
}

void check_region(const monitor_region& region, const virtual_desktop& desk) {
    if (region.width <= 0 || region.height <= 0 || region.x < 0 || region.y < 0 ||
        region.x + region.width > desk.width || region.y + region.height > desk.height)
        throw std::runtime_error("capture region is off the screen");
}

gdi_capture_context::gdi_capture_context() : screen_(nullptr), memory_(screen_.get()) {
    if (screen_.get() == nullptr || memory_.get() == nullptr)
        throw std::runtime_error("cannot open the screen for capture");
}

gdi_capture_context::~gdi_capture_context() {
    if (previous_ != nullptr) SelectObject(memory_.get(), previous_);
}

captured_image gdi_capture_context::grab(const monitor_region& region) {
    virtual_desktop desk = current_virtual_desktop();
    check_region(region, desk);
    ensure_bitmap(region.width, region.height);
    if (!BitBlt(memory_.get(), 0, 0, region.width, region.height, screen_.get(), desk.x + region.x,
                desk.y + region.y, SRCCOPY | CAPTUREBLT))
        throw std::runtime_error("cannot copy the screen (BitBlt failed)");
    GdiFlush();
    return {width_, height_, width_ * 4, static_cast<const std::uint8_t*>(bits_)};
}

void gdi_capture_context::ensure_bitmap(int width, int height) {
    if (bitmap_.get() != nullptr && width == width_ && height == height_) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32; // blue, green, red, ignored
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

} // namespace quillmere::win32
