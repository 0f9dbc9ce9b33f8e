// The wlroots backend's entry points: capture through the screencopy
// protocol and input through virtual pointer and keyboard devices, on the
// compositor of $WAYLAND_DISPLAY. Include only inside platform/.
#pragma once

#include <memory>

#include "platform/capture.h"
#include "platform/input.h"

namespace quillmere::wlroots {

// Whether the compositor of $WAYLAND_DISPLAY can be reached and offers
// screencopy, virtual pointers and virtual keyboards. Never throws.
bool compositor_offers_backend();

// Throws std::runtime_error naming what is missing when the compositor
// cannot be reached or offers no screencopy.
std::unique_ptr<capture_context> open_capture_context();

// Throws std::runtime_error naming what is missing when the compositor
// cannot be reached or offers no virtual pointer or keyboard; returns once
// the compositor has announced both devices.
std::unique_ptr<input_facility> open_input_facility();

} // namespace quillmere::wlroots
