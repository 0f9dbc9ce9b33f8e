// Pointer datagrams: any bytes are read as the listener reads them (their
// first 1024 bytes), and a move is applied to a tracked position on an
// 800x600 screen. Wherever the position started (the pointer may stand on
// another monitor at start), after a move it is finite and on the screen; a
// refused or button command leaves it as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "input/pointer_commands.h"

using namespace quillmere;

namespace {

constexpr int WIDTH = 800;
constexpr int HEIGHT = 600;

bool on_screen(const tracked_position& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0 && p.x <= WIDTH - 1 && p.y >= 0 &&
           p.y <= HEIGHT - 1;
}

bool same(const tracked_position& a, const tracked_position& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first four bytes give the starting position (two signed 16-bit
    // values, as whole pixels the desktop reports); the rest is the datagram.
    if (size < 4) return 0;
    std::int16_t start_x = 0, start_y = 0;
    std::memcpy(&start_x, data, 2);
    std::memcpy(&start_y, data + 2, 2);
    std::string_view datagram(reinterpret_cast<const char*>(data + 4), size - 4);
    if (datagram.size() > POINTER_DATAGRAM_LIMIT) datagram = datagram.substr(0, POINTER_DATAGRAM_LIMIT);

    const auto command = parse_pointer_datagram(datagram);
    if (!command) return 0;
    QM_FUZZ_CHECK(is_valid_utf8(datagram));
    switch (command->action) {
    case pointer_action::abs_move: QM_FUZZ_CHECK(datagram.starts_with("abs_move:")); break;
    case pointer_action::rel_move: QM_FUZZ_CHECK(datagram.starts_with("move:")); break;
    case pointer_action::click: QM_FUZZ_CHECK(datagram == "click"); break;
    case pointer_action::right_click: QM_FUZZ_CHECK(datagram == "right_click"); break;
    case pointer_action::mouse_down: QM_FUZZ_CHECK(datagram == "mouse_down"); break;
    case pointer_action::mouse_up: QM_FUZZ_CHECK(datagram == "mouse_up"); break;
    }

    tracked_position position{static_cast<double>(start_x), static_cast<double>(start_y)};
    const tracked_position before = position;
    const bool moved = apply_move(*command, WIDTH, HEIGHT, position);
    if (!moved) {
        QM_FUZZ_CHECK(same(position, before));
        QM_FUZZ_CHECK(command->action != pointer_action::rel_move);
        return 0;
    }
    QM_FUZZ_CHECK(on_screen(position));
    if (command->action == pointer_action::abs_move) {
        // An absolute move lands on whole pixels.
        QM_FUZZ_CHECK(position.x == std::trunc(position.x) && position.y == std::trunc(position.y));
    }
    // The same move again, from where the first one left the pointer, stays
    // on the screen too (fractions carried over included).
    apply_move(*command, WIDTH, HEIGHT, position);
    QM_FUZZ_CHECK(on_screen(position));
    return 0;
}
