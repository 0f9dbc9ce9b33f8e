// The two screen-capture paths on Windows and what they share. Include only
// inside platform/win32. Regions are in pixels from the top left corner of the
// virtual desktop (all monitors together), so entry 0 of the monitor list
// always starts at (0, 0) as it does on other systems.
#pragma once

#include "platform/capture.h"
#include "win32_handles.h"

namespace quillmere::win32 {

struct virtual_desktop {
    int x, y, width, height;
};
virtual_desktop current_virtual_desktop();

// Entry 0 the whole virtual desktop, then the primary monitor, then the others.
std::vector<monitor_region> current_monitors();

// Throws std::runtime_error when `region` is empty or not inside `desk`.
void check_region(const monitor_region& region, const virtual_desktop& desk);

// BitBlt from the screen into a 32-bit top-down DIB section.
class gdi_capture_context final : public capture_context {
public:
    gdi_capture_context();
    ~gdi_capture_context() override;
    std::vector<monitor_region> monitors() override { return current_monitors(); }
    captured_image grab(const monitor_region& region) override;

private:
    void ensure_bitmap(int width, int height);

    window_dc screen_;
    memory_dc memory_;
    gdi_object<HBITMAP> bitmap_;
    HGDIOBJ previous_ = nullptr;
    void* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// DXGI desktop duplication of each output of the first graphics adapter.
// Throws std::runtime_error from the constructor when duplication is not
// available (no Direct3D 11, a remote session, wine); a grab that no single
// output covers, or whose output was lost and cannot be duplicated again, is
// handed to a GDI context.
std::unique_ptr<capture_context> open_duplication_capture_context();

} // namespace quillmere::win32
