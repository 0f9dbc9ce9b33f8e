// The desktop backend of a Linux host: wlroots on a Wayland compositor that
// offers what it needs, the desktop portal on another Wayland desktop that
// has one, otherwise X11. Chosen once, at the first capture context or input
// facility the program opens.
#include <cstdlib>

#include "platform/desktop_choice.h"
#include "platform/portal/backend.h"
#include "platform/wlroots/backend.h"

namespace quillmere {

desktop_backend chosen_desktop_backend() {
    static const desktop_backend choice = [] {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland == nullptr || *wayland == '\0') return desktop_backend::x11;
        if (wlroots::compositor_offers_backend()) return desktop_backend::wlroots;
        return portal::portal_offers_backend() ? desktop_backend::portal : desktop_backend::x11;
    }();
    return choice;
}

std::unique_ptr<capture_context> open_capture_context() {
    switch (chosen_desktop_backend()) {
    case desktop_backend::wlroots: return wlroots::open_capture_context();
    case desktop_backend::portal: return portal::open_capture_context();
    case desktop_backend::x11: break;
    }
    return x11::open_capture_context();
}

std::unique_ptr<input_facility> open_input_facility() {
    switch (chosen_desktop_backend()) {
    case desktop_backend::wlroots: return wlroots::open_input_facility();
    case desktop_backend::portal: return portal::open_input_facility();
    case desktop_backend::x11: break;
    }
    return x11::open_input_facility();
}

} // namespace quillmere
