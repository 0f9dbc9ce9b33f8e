// The desktop backends of a Linux host, chosen once per process by
// platform/linux_backend.cpp. Include only inside platform/.
#pragma once

#include <memory>

#include "platform/capture.h"
#include "platform/input.h"

namespace quillmere {

namespace x11 {
std::unique_ptr<capture_context> open_capture_context();
std::unique_ptr<input_facility> open_input_facility();
} // namespace x11

enum class desktop_backend { x11, wlroots, portal };

// A Wayland session ($WAYLAND_DISPLAY set) whose compositor offers
// screencopy, virtual pointers and virtual keyboards gets the wlroots
// backend; another Wayland session whose session bus has a desktop portal
// with screen casts and remote desktops (GNOME and others) gets the portal
// backend; anything else X11. Decided on the first call, kept after it.
desktop_backend chosen_desktop_backend();

} // namespace quillmere
