// The key vocabulary of the input facility on Windows: key names as tablet
// apps send them, mapped to virtual-key codes. Include only inside
// platform/win32.
#pragma once

#include <optional>
#include <string_view>

namespace quillmere::win32 {

struct virtual_key {
    unsigned short code = 0;  // a VK_ code; 0 for a name that does nothing
    bool extended = false;    // sent with KEYEVENTF_EXTENDEDKEY
    bool shift = false;       // Shift is held around it (an upper-case letter)
    bool no_op = false;       // a key no desktop has ("fn", ...): accepted, nothing pressed
};

// The key for a name: a name of the vocabulary or one of its aliases (lower
// case, exactly as written), or a single printable ASCII character, tab,
// line feed or carriage return. A character is looked up in the keyboard
// layout of the foreground window, with Shift when the layout needs it. Gives nothing for a
// name that maps to nothing. Callable from any thread.
std::optional<virtual_key> find_named_key(std::string_view name);

} // namespace quillmere::win32
