// Input benchmarks against a private Xvfb. Run by hand:
//   build/bench/input/input_bench
// 1. Datagram arrival to pointer move: a listener on a free UDP port with the
//    X11 facility; each "abs_move" datagram is timed from just before sendto
//    until XQueryPointer (another connection) shows the new position; p50/p99
//    over 10,000 datagrams.
// 2. Typing speed: 1,000 characters of mixed ASCII and non-ASCII text typed
//    into a recording window; characters per second until all arrived intact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "input/udp_mouse_listener.h"
#include "platform/input.h"
#include "platform/net.h"
#include "tests/support/xvfb.h"
#include "tests/x11_input/x11_test_support.h"

using namespace quillmere;
using clock_type = std::chrono::steady_clock;

// Starts a private X server, points DISPLAY at it and opens the input facility. It then starts a
// UDP pointer listener on a free port in a detached thread. First it times direct facility moves
// as a baseline, then datagram-driven moves, and each is polled until the server reports the
// target position. Finally it builds a 1,000-character UTF-8 text, types it into a recording
// window, and exits with 0 only if the text arrives unchanged.
int main() {
    test_support::xvfb server;
    ::setenv("DISPLAY", server.name().c_str(), 1);
    auto input = open_input_facility();

    int port = 0;
    {
        udp_socket probe("127.0.0.1", 0);
        port = probe.port();
    }
    std::thread([&input, port] { udp_mouse_listener(*input, port); }).detach();
    // Gives the listener time to bind; a datagram sent before that is lost, and its round would
    // then hit the 2 s timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Baseline in the same run: the facility's own move, called directly,
    // timed the same way until another connection sees it.
    std::vector<double> direct;
    for (int i = 0; i < 2000; ++i) {
        // The ranges keep targets inside an 800x600 screen (1..798, 1..598), and the step of 11
        // makes consecutive targets differ: i=0 gives (1,1), i=1 gives (12,18).
        const int x = 1 + (i * 11) % 798, y = 1 + (i * 17) % 598;
        const auto start = clock_type::now();
        input->move_pointer(x, y);
        while (x11_testing::pointer_at(server.name()) != std::make_pair(x, y)) {
            if (clock_type::now() - start > std::chrono::seconds(2)) {
                std::fprintf(stderr, "a direct move never reached the server\n");
                return 1;
            }
        }
        direct.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    std::sort(direct.begin(), direct.end());
    std::printf("baseline, direct facility move over %zu moves: p50 %.0f us, p99 %.0f us\n", direct.size(),
                direct[direct.size() / 2], direct[direct.size() * 99 / 100]);

    std::vector<double> micros;
    const int rounds = 10000;
    for (int i = 0; i < rounds; ++i) {
        const int x = 1 + (i * 7) % 798, y = 1 + (i * 13) % 598;
        char text[64];
        // Coordinates are normalised to the pixel's centre: x=8 is sent as 8.5/800 = 0.010625.
        std::snprintf(text, sizeof text, "abs_move:%.6f:%.6f", (x + 0.5) / 800.0, (y + 0.5) / 600.0);
        const auto start = clock_type::now();
        ::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (;;) {
            if (x11_testing::pointer_at(server.name()) == std::make_pair(x, y)) break;
            if (clock_type::now() - start > std::chrono::seconds(2)) {
                std::fprintf(stderr, "datagram %d never moved the pointer\n", i);
                return 1;
            }
        }
        micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    ::close(fd);
    // With 10,000 samples, p50 is micros[5000] and p99 is micros[9900]. The ratios divide by the
    // baseline's matching percentiles.
    std::sort(micros.begin(), micros.end());
    std::printf("datagram to pointer move over %d datagrams: p50 %.0f us, p99 %.0f us, max %.0f us "
                "(%.2fx and %.2fx the baseline)\n",
                rounds, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(),
                micros[micros.size() / 2] / direct[direct.size() / 2],
                micros[micros.size() * 99 / 100] / direct[direct.size() * 99 / 100]);

    x11_testing::event_recorder window(server.name());
    const std::string piece = "Übung 3: Brüche ½ + ¼ = ¾ — 数学 ✓ Ωλ ж 😀 text ok. "; // mixed
    std::string text;
    std::size_t characters = 0;
    while (characters < 1000) {
        // The piece is repeated and cut mid-piece, so exactly 1,000 characters are typed, but the
        // byte count is larger.
        for (std::size_t i = 0; i < piece.size() && characters < 1000;) {
            const auto b = static_cast<unsigned char>(piece[i]);
            // Uses the UTF-8 lead byte's length class. For example 'Ü' starts with 0xC3, so it
            // takes 2 bytes. i only ever lands on lead bytes, so each step counts one character.
            const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            text.append(piece, i, len);
            i += len;
            ++characters;
        }
    }
    const auto start = clock_type::now();
    input->type_text(text);
    const auto typed = clock_type::now();
    // Waits for text.size() bytes, not characters, for up to 60 s.
    const std::string got = window.wait_text(text.size(), std::chrono::seconds(60));
    const auto arrived = clock_type::now();
    // The rate spans from the call's start to full arrival, so it includes delivery after
    // type_text returned.
    const double seconds = std::chrono::duration<double>(arrived - start).count();
    std::printf("typing %zu characters (%zu bytes): %s, call %.3f s, all arrived after %.3f s: %.0f characters/s\n",
                characters, text.size(), got == text ? "intact" : "NOT INTACT",
                std::chrono::duration<double>(typed - start).count(), seconds, characters / seconds);
    return got == text ? 0 : 1;
}
