/*
 * Turns each received datagram into at most one pointer action. The listener binds the socket and
 * reads the screen size and the starting pointer position once. It then loops: it receives a
 * datagram, checks the sender and hands the bytes to act_on_pointer_datagram. That function parses
 * them and, for moves, updates the tracked position before moving the pointer. The position lives
 * on the listener thread's stack, so each relative move builds on the last stored position.
 */
#include "input/udp_mouse_listener.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "platform/net.h"

namespace quillmere {

void act_on_pointer_datagram(std::string_view bytes, input_facility& input, screen_point screen,
                             tracked_position& position) {
    const auto command = parse_pointer_datagram(bytes);
    if (!command) return;
    switch (command->action) {
    case pointer_action::abs_move:
    case pointer_action::rel_move:
        // The pointer moves only when apply_move stored a new position; an absolute move whose
        // scaled value is not finite leaves both the pointer and the position untouched.
        if (apply_move(*command, screen.x, screen.y, position)) input.move_pointer(position.x, position.y);
        break;
    case pointer_action::click: input.click(); break;
    case pointer_action::right_click: input.right_click(); break;
    case pointer_action::mouse_down: input.button_down(); break;
    case pointer_action::mouse_up: input.button_up(); break;
    }
}

void udp_mouse_listener(input_facility& input, int port, const sender_check& allowed, const set_up_report& report) {
    std::optional<udp_socket> socket;
    screen_point screen;
    tracked_position position;
    try {
        socket.emplace("0.0.0.0", port);
        screen = input.screen_size();
        const screen_point start = input.pointer_position();
        position.x = start.x;
        position.y = start.y;
    } catch (const std::exception& failure) {
        // Set-up failed: only this thread ends; the socket is released.
        socket.reset();
        if (report) report(failure.what());
        return;
    }
    if (report) report({});

    char buffer[POINTER_DATAGRAM_LIMIT];
    std::string sender;
    int failures_in_a_row = 0;
    for (;;) {
        std::size_t length = 0;
        if (!socket->receive(buffer, sizeof buffer, length, sender)) {
            // A socket that fails at once again and again must not spin.
            if (++failures_in_a_row > 1) {
                // The first failure retries at once. The second to tenth failures in a row wait 10
                // ms each, and from the eleventh on each waits 100 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(failures_in_a_row > 10 ? 100 : 10));
            }
            continue;
        }
        failures_in_a_row = 0;
        try {
            if (allowed && !allowed(sender)) continue;
            act_on_pointer_datagram(std::string_view(buffer, length), input, screen, position);
        } catch (...) {
            // The datagram is dropped; the next one is handled as usual.
        }
    }
}

} // namespace quillmere
