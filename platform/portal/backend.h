// The portal backend's entry points: capture and input through the desktop
// portal, for Wayland desktops (GNOME and others) without the wlroots
// protocols. Include only inside platform/.
#pragma once

#include <memory>

#include "platform/capture.h"
#include "platform/input.h"

namespace quillmere::portal {

// Whether the session bus has a desktop portal offering screen casts and
// remote desktops. Never throws.
bool portal_offers_backend();

// Both share the process's one portal session (the desktop asks the user
// once); they throw std::runtime_error when it cannot be had.
std::unique_ptr<capture_context> open_capture_context();
std::unique_ptr<input_facility> open_input_facility();

} // namespace quillmere::portal
