// Pointer datagrams: reading one datagram's bytes as a pointer command, and
// the arithmetic of the tracked pointer position. Pure functions, callable
// from any thread.
#pragma once

#include "platform/utf8.h"
#include <optional>
#include <string_view>

namespace quillmere {

enum class pointer_action { abs_move, rel_move, click, right_click, mouse_down, mouse_up };

struct pointer_command {
    pointer_action action = pointer_action::click;
    double x = 0; // abs_move: fraction of the width; rel_move: offset in pixels
    double y = 0; // abs_move: fraction of the height; rel_move: offset in pixels
};

// The tracked pointer position, in pixels (x right, y down from the top left).
struct tracked_position {
    double x = 0;
    double y = 0;
};

// At most this many bytes of a datagram are read.
inline constexpr std::size_t POINTER_DATAGRAM_LIMIT = 1024;

// Reads one number field: optional sign, decimal digits with an optional
// point, optional exponent; or inf / infinity / nan in any letter case with an
// optional sign; ASCII white space (space \t \n \r \v \f) around it. Too large
// gives the infinity of its sign, too small gives zero. Anything else
// (empty, hexadecimal, "nan(...)", stray characters) gives nothing.
std::optional<double> parse_number_field(std::string_view field);

// Reads a datagram's bytes (the caller passes at most the first 1024) as a
// command. Gives nothing when the bytes are not UTF-8, match no command word
// exactly, or a move lacks a field or carries a field that is not a number.
std::optional<pointer_command> parse_pointer_datagram(std::string_view bytes);

// Bounds one coordinate to 0 .. size - 1; not-a-number becomes 0.
double clamp_coordinate(double value, int size);

// Applies a move command to `position` on a screen of `width` x `height`
// pixels. An absolute move whose product with the size is not finite changes
// nothing and gives false; otherwise the new, bounded position is stored and
// true is given. A button command changes nothing and gives false.
bool apply_move(const pointer_command& command, int width, int height, tracked_position& position);

} // namespace quillmere
