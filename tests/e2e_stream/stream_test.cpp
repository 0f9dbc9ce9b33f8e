// The board stream of the real host, watched the way a student's browser
// watches it: raw HTTP, frame parts read off the wire, JPEGs decoded.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/broadcast/frame_check.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace quillmere::e2e {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::string_view PART_START = "--frame\r\n";
constexpr std::string_view PART_HEADER = "Content-Type: image/jpeg\r\n\r\n";
constexpr std::size_t PART_HEAD_SIZE = PART_START.size() + PART_HEADER.size(); // 37

// One viewer of "/board-stream": reads the reply head, then part after part.
// HTTP/1.0 keeps the body on the wire exactly as the parts are made. A part
// is known to be whole when the next one begins; the host sends the next
// part's head right after each part, so a part can be read as soon as it has
// arrived.
class stream_viewer {
public:
    explicit stream_viewer(const std::string& target = "/board-stream") : connection_(5555, 5s) {
        connection_.send_all("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        asked_ = clock_type::now();
        ok_ = connection_.read_head(head_);
    }
    bool ok() const { return ok_; }
    const http_response& head() const { return head_; }
    clock_type::time_point asked() const { return asked_; }
    tcp_connection& connection() { return connection_; }

    // The next whole part, or nothing when the stream ended or broke form.
    std::optional<std::string> next_part() {
        while (data_.size() < PART_START.size())
            if (!fill()) return std::nullopt;
        if (data_.compare(0, PART_START.size(), PART_START) != 0) return std::nullopt;
        if (starts_.empty()) {
            starts_.push_back(clock_type::now());
            image_started_ = true;
        }
        const std::string delimiter = "\r\n" + std::string(PART_START);
        std::size_t from = PART_START.size();
        std::size_t end;
        while ((end = data_.find(delimiter, from)) == std::string::npos) {
            from = data_.size() > delimiter.size() ? data_.size() - delimiter.size() : 0;
            if (!fill()) return std::nullopt;
        }
        std::string part = data_.substr(0, end + 2);
        data_.erase(0, end + 2);
        // The next part's head comes right after this part; its image may
        // have begun to arrive too.
        image_started_ = data_.size() > PART_HEAD_SIZE;
        if (image_started_) starts_.push_back(clock_type::now());
        return part;
    }
    // Takes in all that has arrived until nothing more comes for 30 ms.
    void catch_up() {
        pollfd p{connection_.fd(), POLLIN, 0};
        while (::poll(&p, 1, 30) == 1 && fill()) {
        }
    }
    // Bytes that arrived and were not read as a part yet.
    std::size_t bytes_waiting() const { return data_.size(); }
    // Parts that arrived whole and were not read yet.
    int whole_parts_waiting() const {
        int count = 0;
        for (std::size_t at = 0; (at = data_.find("\r\n" + std::string(PART_START), at)) != std::string::npos; ++at)
            ++count;
        return count;
    }
    // When the image of each part began to arrive (its head is sent early,
    // right after the part before it).
    const std::vector<clock_type::time_point>& starts() const { return starts_; }

private:
    bool fill() {
        std::string more = connection_.read_some();
        if (more.empty()) return false;
        data_ += more;
        if (!image_started_ && data_.size() > PART_HEAD_SIZE) {
            starts_.push_back(clock_type::now());
            image_started_ = true;
        }
        return true;
    }
    tcp_connection connection_;
    http_response head_;
    clock_type::time_point asked_;
    bool ok_ = false;
    std::string data_;
    std::vector<clock_type::time_point> starts_;
    bool image_started_ = false; // the image of the part being read began to arrive
};

// The JPEG of a part, decoded; checks the part's form on the way.
std::optional<test::rgb_image> decode_part(const std::string& part) {
    auto jpeg = test::jpeg_of_part(part);
    if (!jpeg) return std::nullopt;
    EXPECT_EQ(part.size(), 39 + jpeg->size());
    return test::decode_jpeg(*jpeg);
}

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(board_stream, streams_the_board_stretched_in_its_colours_at_fifteen_frames_a_second) {
    virtual_display display("800x600x24");
    // Left half red (a window), right half blue (the desktop): a swapped
    // channel order or letterbox bars both show.
    test::paint_root(display.name(), 0x10, 0x20, 0xE0);
    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    Window left = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 400, 600, 0, 0, 0xE01010);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(x, left, CWOverrideRedirect, &attributes);
    XMapWindow(x, left);
    XSync(x, False);
    // A corner of the board that keeps changing, away from the points looked at.
    test::moving_picture moving(display.name(), 100, 100);

    host_process host(display);
    stream_viewer viewer("/board-stream?quality=5&size=10"); // a query changes nothing
    ASSERT_TRUE(viewer.ok());
    EXPECT_EQ(viewer.head().status, 200);
    EXPECT_EQ(viewer.head().headers.at("content-type"), "multipart/x-mixed-replace; boundary=frame");
    EXPECT_EQ(viewer.head().headers.count("content-length"), 0u);
    EXPECT_EQ(viewer.head().headers.count("transfer-encoding"), 0u);

    // The parts are read first and looked at afterwards, so the times they
    // arrive are the host's and not those of this test's decoding.
    constexpr int frames = 16;
    std::vector<std::string> parts;
    for (int i = 0; i < frames; ++i) {
        auto part = viewer.next_part();
        ASSERT_TRUE(part) << i;
        parts.push_back(std::move(*part));
    }
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        const std::string* part = &parts[i];
        EXPECT_EQ(part->find("Content-Type", 10), std::string::npos) << "one header per part";
        auto image = decode_part(*part);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 1280);
        ASSERT_EQ(image->height, 720);
        if (i == 0 || i == frames - 1) {
            for (int y : {2, 360, 717}) {
                for (int px : {2, 320, 620}) {
                    const auto* p = image->at(px, y);
                    EXPECT_NEAR(p[0], 0xE0, 16);
                    EXPECT_NEAR(p[1], 0x10, 16);
                    EXPECT_NEAR(p[2], 0x10, 16);
                }
                for (int px : {660, 960, 1277}) {
                    const auto* p = image->at(px, y);
                    EXPECT_NEAR(p[0], 0x10, 16);
                    EXPECT_NEAR(p[1], 0x20, 16);
                    EXPECT_NEAR(p[2], 0xE0, 16);
                }
            }
        }
    }
    const auto& starts = viewer.starts();
    EXPECT_LT(ms_between(viewer.asked(), starts.front()), 500.0) << "the first part comes without a pacing wait";
    // Periods between part starts: 66 ms at the least on average, and about
    // 15 parts a second.
    std::vector<double> periods;
    for (std::size_t i = 2; i < starts.size(); ++i) periods.push_back(ms_between(starts[i - 1], starts[i]));
    const double mean = std::accumulate(periods.begin(), periods.end(), 0.0) / periods.size();
    EXPECT_GE(mean, 65.5) << ::testing::PrintToString(periods);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(mean, 100.0); // a sanitizer build is too slow to hold the rate
#endif
    // Single periods are seen through the network's jitter; the spacing of
    // each frame's start is checked by the producer's own tests.
    XCloseDisplay(x);
    EXPECT_EQ(host.stderr_text(), "") << "the host writes nothing while it serves";
}

TEST(board_stream, viewers_share_the_host_with_other_requests_and_release_it_when_they_leave) {
    // The tablet's request comes from the LAN; the viewers watch from the board.
    lan_device tablet(1, true);
    virtual_display display("1280x720x24");
    test::moving_picture moving(display.name(), 600, 300);
    host_process host(display);
    ASSERT_EQ(approve(host, tablet), "");
    ASSERT_TRUE(wait_until([&] { return thread_count(host.pid()) > 0; }));
    std::this_thread::sleep_for(200ms);
    const int idle_threads = thread_count(host.pid());
    EXPECT_EQ(shm_mappings(host.pid()), 0);

    auto first = std::make_unique<stream_viewer>();
    auto second = std::make_unique<stream_viewer>();
    ASSERT_TRUE(first->next_part());
    ASSERT_TRUE(second->next_part());
    EXPECT_EQ(shm_mappings(host.pid()), 1) << "two viewers of one monitor share one capture";

    // Other requests are answered at once while both streams run.
    const auto asked = clock_type::now();
    {
        talk_from from_tablet(tablet);
        EXPECT_EQ(http_get("/connect?tablet_ip=10.0.0.7:8080").status, 200);
    }
    EXPECT_EQ(http_get("/").status, 200);
    EXPECT_LT(ms_between(asked, clock_type::now()), 1000.0);
    ASSERT_TRUE(first->next_part());
    ASSERT_TRUE(second->next_part());

    // One viewer goes away mid-stream; the other keeps its rate.
    first->connection().reset();
    first.reset();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(second->next_part());
    const auto& starts = second->starts();
    EXPECT_LT(ms_between(starts[starts.size() - 8], starts.back()), 7 * 66.0 + 200.0);
    EXPECT_EQ(shm_mappings(host.pid()), 1);

    // The last viewer leaves: its thread ends and the capture is released.
    second.reset();
    EXPECT_TRUE(wait_until([&] { return shm_mappings(host.pid()) == 0; }, 3s));
    EXPECT_TRUE(wait_until([&] { return thread_count(host.pid()) <= idle_threads; }, 3s))
        << thread_count(host.pid()) << " threads, " << idle_threads << " when idle";

    // A new viewer afterwards gets a fresh capture.
    stream_viewer third;
    ASSERT_TRUE(third.next_part());
    EXPECT_EQ(shm_mappings(host.pid()), 1);
    EXPECT_EQ(host.stderr_text(), "");
}

TEST(board_stream, a_still_board_sends_next_to_nothing_and_each_change_at_once) {
    virtual_display display("800x600x24");
    test::paint_root(display.name(), 0xE0, 0x10, 0x10);
    host_process host(display);
    stream_viewer viewer;
    auto first = viewer.next_part();
    ASSERT_TRUE(first);
    auto image = decode_part(*first);
    ASSERT_TRUE(image);
    EXPECT_TRUE(test::all_near(*image, 0xE0, 0x10, 0x10, 16));

    // Two seconds of a still board: the next part's head and nothing more.
    std::this_thread::sleep_for(2s);
    viewer.catch_up();
    EXPECT_EQ(viewer.bytes_waiting(), 37u) << "only the head of the part to come";

    // Each change arrives as one part, whole as soon as it is sent: its
    // image, CR LF and the head of the part after it.
    for (const auto& [r, g, b] : {std::tuple{0x10, 0x10, 0xE0}, std::tuple{0x10, 0xC0, 0x20}}) {
        test::paint_root(display.name(), r, g, b);
        const auto changed = clock_type::now();
        auto part = viewer.next_part();
        ASSERT_TRUE(part);
        EXPECT_LT(ms_between(changed, clock_type::now()), 1000.0) << "not held until a repeat";
        image = decode_part(*part);
        ASSERT_TRUE(image);
        EXPECT_TRUE(test::all_near(*image, r, g, b, 16));
        viewer.catch_up();
        EXPECT_EQ(viewer.bytes_waiting(), 37u) << "one part per change";
    }
    EXPECT_EQ(host.stderr_text(), "");
}

TEST(board_stream, ends_without_a_further_frame_when_the_x_server_goes_while_pages_keep_serving) {
    virtual_display display("800x600x24");
    host_process host(display);
    stream_viewer viewer;
    ASSERT_TRUE(viewer.next_part());
    test::paint_root(display.name(), 0x30, 0x60, 0x90);
    ASSERT_TRUE(viewer.next_part());
    // Parts made before the server went may still be on the wire; at most
    // the one being made at that moment may follow them. Then the stream ends.
    viewer.catch_up();
    display.kill_server();
    int after = -viewer.whole_parts_waiting();
    const auto killed = clock_type::now();
    while (viewer.next_part()) ++after;
    EXPECT_LE(after, 1);
    EXPECT_LT(ms_between(killed, clock_type::now()), 4000.0);
    EXPECT_EQ(http_get("/").status, 200);
    EXPECT_EQ(http_get("/board-view").status, 200);

    // A new viewer gets no frame at all.
    stream_viewer late;
    if (late.ok()) {
        EXPECT_FALSE(late.next_part());
    }
    EXPECT_EQ(http_get("/").status, 200);
    EXPECT_FALSE(host.wait_exit(100ms)) << "the host keeps running";
    EXPECT_EQ(host.stderr_text(), "");
}

} // namespace
} // namespace quillmere::e2e
