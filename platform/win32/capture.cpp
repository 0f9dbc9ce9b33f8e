// Screen capture on Windows: DXGI desktop duplication where the system offers
// it, else GDI.
#include "platform/capture.h"

#include "capture_gdi.h"

#include <stdexcept>

namespace quillmere {

std::unique_ptr<capture_context> open_capture_context() {
    win32::become_dpi_aware();
    try {
        return win32::open_duplication_capture_context();
    } catch (const std::runtime_error&) {
        return std::make_unique<win32::gdi_capture_context>();
    }
}

} // namespace quillmere
