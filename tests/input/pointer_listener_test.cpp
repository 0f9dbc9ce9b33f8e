// The listener's set-up and receive loop over a real UDP socket on loopback,
// with a recording input facility.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "input/udp_mouse_listener.h"
#include "platform/net.h"
#include "recording_input.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing_support::recording_input;

int free_udp_port() {
    udp_socket probe("127.0.0.1", 0);
    return probe.port();
}

void send_to(int port, const std::string& payload) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

bool wait_for_calls(recording_input& input, std::size_t count) {
    for (int i = 0; i < 400; ++i) {
        if (input.recorded().size() >= count) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(PointerListener, EndsAndNamesThePortWhenItIsTaken) {
    udp_socket holder("0.0.0.0", 0);
    recording_input input;
    std::vector<std::string> reports;
    // Returns instead of serving, having said why once.
    udp_mouse_listener(input, holder.port(), {}, [&](const std::string& failure) { reports.push_back(failure); });
    EXPECT_TRUE(input.recorded().empty());
    EXPECT_EQ(reports, std::vector<std::string>{"cannot listen on 0.0.0.0:" + std::to_string(holder.port()) +
                                                " (UDP): address in use"});
}

TEST(PointerListener, EndsAndReleasesThePortWhenTheScreenCannotBeRead) {
    const int port = free_udp_port();
    recording_input input;
    input.fail_size = true;
    std::vector<std::string> reports;
    udp_mouse_listener(input, port, {}, [&](const std::string& failure) { reports.push_back(failure); });
    EXPECT_NO_THROW(udp_socket("0.0.0.0", port)); // the listener's socket was released
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0], "");
}

// The listener never returns while it serves, so it runs on a detached thread
// with a facility that lives as long as the test program.
struct running_listener {
    recording_input* input = new recording_input;
    std::atomic<int>* to_refuse = new std::atomic<int>(0); // datagrams still to refuse
    std::string* last_sender = new std::string;
    int port = free_udp_port();

    running_listener() {
        input->start = {100, 100};
        auto* refuse = to_refuse;
        auto* sender = last_sender;
        std::thread([in = input, p = port, refuse, sender] {
            udp_mouse_listener(*in, p, [refuse, sender](const std::string& from) {
                *sender = from; // only the listener thread writes and reads it until the test checks
                return refuse->fetch_sub(1) <= 0;
            });
        }).detach();
        std::this_thread::sleep_for(50ms); // let it bind
    }
};

TEST(PointerListener, ActsOnDatagramsInOrderAndDropsBadOnes) {
    running_listener listener;
    send_to(listener.port, "move:0:0:\xff");          // not UTF-8: dropped
    send_to(listener.port, "abs_move:nan:0");         // not finite: dropped
    send_to(listener.port, "move:3:4");               // from the pointer's start position
    std::string longer = "move:1:1:" + std::string(1500, 'x');
    longer[1020] = '\xc3'; // a character cut at byte 1024 would be invalid...
    longer[1021] = '\xa9'; // ...but this one ends inside the first 1024 bytes
    longer[1024] = '\xff'; // bad bytes after the first 1024 are never read
    send_to(listener.port, longer);
    send_to(listener.port, "click");
    ASSERT_TRUE(wait_for_calls(*listener.input, 3));
    EXPECT_EQ(listener.input->recorded(), (std::vector<std::string>{"move 103 104", "move 104 105", "click"}));
    EXPECT_EQ(*listener.last_sender, "127.0.0.1");
}

TEST(PointerListener, CutsALongDatagramAtByte1024) {
    running_listener listener;
    std::string cut = "move:1:1:" + std::string(1500, 'x');
    cut[1023] = '\xc3'; // the first 1024 bytes end inside a character: dropped
    cut[1024] = '\xa9';
    send_to(listener.port, cut);
    send_to(listener.port, "right_click");
    ASSERT_TRUE(wait_for_calls(*listener.input, 1));
    EXPECT_EQ(listener.input->recorded(), (std::vector<std::string>{"right_click"}));
}

TEST(PointerListener, RefusedSendersAreNotActedOn) {
    running_listener listener;
    listener.to_refuse->store(1);
    send_to(listener.port, "click");
    send_to(listener.port, "mouse_down");
    ASSERT_TRUE(wait_for_calls(*listener.input, 1));
    EXPECT_EQ(listener.input->recorded(), (std::vector<std::string>{"down"}));
}

TEST(PointerListener, AFailingFacilityDropsOnlyThatDatagram) {
    running_listener listener;
    listener.input->fail_actions = true;
    send_to(listener.port, "move:10:0");
    ASSERT_TRUE(wait_for_calls(*listener.input, 1));
    listener.input->fail_actions = false;
    send_to(listener.port, "move:1:0");
    ASSERT_TRUE(wait_for_calls(*listener.input, 2));
    // The position was stored before the failed move, so the next one continues from it.
    EXPECT_EQ(listener.input->recorded().back(), "move 111 100");
}

} // namespace
} // namespace quillmere
