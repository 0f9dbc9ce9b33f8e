// The desktop backend of a Linux host: wlroots on a Wayland compositor that
// offers what it needs, otherwise X11. Chosen once, at the first capture
// context or input facility the program opens.
#include <cstdlib>

#include "platform/desktop_choice.h"
#include "platform/wlroots/backend.h"

namespace quillmere {

desktop_backend chosen_desktop_backend() {
    static const desktop_backend choice = [] {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland == nullptr || *wayland == '\0') return desktop_backend::x11;
        return wlroots::compositor_offers_backend() ? desktop_backend::wlroots : desktop_backend::x11;
    }();
    return choice;
}

std::unique_ptr<capture_context> open_capture_context() {
    if (chosen_desktop_backend() == desktop_backend::wlroots) return wlroots::open_capture_context();
    return x11::open_capture_context();
}

std::unique_ptr<input_facility> open_input_facility() {
    if (chosen_desktop_backend() == desktop_backend::wlroots) return wlroots::open_input_facility();
    return x11::open_input_facility();
}

} // namespace quillmere
