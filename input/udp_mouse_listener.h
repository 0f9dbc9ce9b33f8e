// The pointer datagram listener: one UDP datagram per pointer command, acted on
// through the input facility as it arrives, never answered.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "input/pointer_commands.h"
#include "platform/input.h"

namespace quillmere {

// Says whether a datagram from `sender` (IPv4 address, dotted decimal) may be
// acted on. Called on the listener thread before each datagram is handled.
using sender_check = std::function<bool(const std::string& sender)>;

// Told once how the listener's set-up went: "" when it serves, or what failed
// ("cannot listen on 0.0.0.0:5556 (UDP): address in use"). Called on the
// listener thread before the first receive, or just before it returns.
using set_up_report = std::function<void(const std::string& failure)>;

// Acts on one datagram's bytes: parses them, updates `position` (stored before
// the pointer is moved) and calls the facility. Throws when the facility
// fails; a datagram that is not a command does nothing.
void act_on_pointer_datagram(std::string_view bytes, input_facility& input, screen_point screen,
                             tracked_position& position);

// Body of the listener thread. Binds 0.0.0.0:`port`, reads the screen size and
// the pointer position once, then receives and acts on datagrams until the
// process ends. Returns only when that set-up fails, having told `report` what
// failed. A datagram whose handling fails, or that `allowed` refuses, is
// dropped.
void udp_mouse_listener(input_facility& input, int port, const sender_check& allowed = {},
                        const set_up_report& report = {});

} // namespace quillmere
