// The board stream's frame producer over a capture facility made in memory:
// the part form, pacing, captures shared between viewers, and release of the
// capture context on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/board_stream.h"
#include "platform/frame_encoder.h"
#include "tests/broadcast/fake_capture.h"
#include "tests/broadcast/frame_check.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test::fake_screen;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

bool test_wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 2000ms) {
    const auto until = clock_type::now() + timeout;
    while (!condition()) {
        if (clock_type::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

constexpr std::string_view HEAD = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";

TEST(frame_and_next_head, is_the_image_then_crlf_then_the_next_parts_head) {
    const std::uint8_t jpeg[] = {0xFF, 0xD8, 0x00, 0x0D, 0x0A, 0xFF, 0xD9};
    const std::string bytes = frame_and_next_head(jpeg, sizeof jpeg);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(jpeg), sizeof jpeg) + "\r\n" + std::string(HEAD));
    EXPECT_EQ(HEAD.size() + bytes.size(), 39 + sizeof jpeg + HEAD.size()) << "a 39 + n byte part, then a head";
}

// Pulls a producer as the HTTP service does and cuts what it gives into the
// frame parts a viewer's browser reads: every hand-over ends with the head of
// the part to come, so the part it completes is that earlier head, the image
// and CR LF.
class part_reader {
public:
    explicit part_reader(std::unique_ptr<stream_source> producer) : producer_(std::move(producer)) {}

    // `meanwhile` runs between taking the part and its going out, as while it
    // waits for its turn among other streams' parts.
    bool next(std::string& part, const std::function<void()>& meanwhile = {}) {
        stream_part bytes;
        if (!producer_->next(bytes, client_gone)) return false;
        if (meanwhile) {
            meanwhile();
            producer_->refresh(bytes);
        }
        if (!bytes) {
            ADD_FAILURE() << "a hand-over without bytes";
            return false;
        }
        received += *bytes;
        std::string all = pending_ + *bytes;
        if (all.size() < HEAD.size() || std::string_view(all).substr(all.size() - HEAD.size()) != HEAD) {
            ADD_FAILURE() << "a hand-over that does not end with the next part's head";
            return false;
        }
        part = all.substr(0, all.size() - HEAD.size());
        pending_ = HEAD;
        return true;
    }
    void stop() { producer_->stop(); }

    std::function<bool()> client_gone = [] { return false; };
    std::string received; // every byte handed over, in order

private:
    std::unique_ptr<stream_source> producer_;
    std::string pending_;
};

class board_stream_test : public ::testing::Test {
protected:
    fake_screen screen;
    frame_sharing frames{test::fake_opener(screen)};
};

TEST_F(board_stream_test, first_part_is_one_whole_frame_of_the_first_monitor) {
    // The combined area is larger: only the first individual monitor is sent.
    screen.set_monitors({{0, 0, 128, 36}, {64, 0, 64, 36}, {0, 0, 64, 36}});
    // What one capture and encoding of that picture costs on its own here.
    double work_ms = 0;
    {
        fake_screen other;
        test::fake_context context(other);
        const auto start = clock_type::now();
        frame_encoder().encode(context.grab({64, 0, 64, 36}));
        work_ms = ms_since(start);
    }
    part_reader producer(generate_board_frames(frames));
    std::string part;
    const auto start = clock_type::now();
    ASSERT_TRUE(producer.next(part));
    EXPECT_LT(ms_since(start), work_ms + 30.0) << "the first part waits for nothing";

    auto jpeg = test::jpeg_of_part(part);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(part.size(), 39 + jpeg->size());
    EXPECT_EQ(part.find("Content-Type", 10), std::string::npos) << "one header only";
    auto image = test::decode_jpeg(*jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1280);
    EXPECT_EQ(image->height, 720);
    EXPECT_TRUE(test::all_near(*image, 200, 40, 16)) << "red, green, blue read from the captured bytes";
    EXPECT_EQ(screen.open_contexts, 1);
    producer.stop();
    EXPECT_EQ(screen.open_contexts, 0);
    EXPECT_FALSE(producer.next(part));
}

TEST_F(board_stream_test, parts_start_at_least_one_period_apart) {
    // One viewer alone captures every frame itself, right at the frame's
    // start: the grabs show when its frames started.
    part_reader producer(generate_board_frames(frames));
    std::string part;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(producer.next(part));
    const auto starts = screen.grab_starts();
    ASSERT_EQ(starts.size(), 8u);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(starts[i] - starts[i - 1]).count());
        EXPECT_GE(gaps.back(), 65.9) << "frame " << i;
    }
    // Not one period plus the frame's work: the work counts into the period.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 66.0 + 25.0);
}

TEST_F(board_stream_test, a_slow_frame_is_followed_at_once) {
    struct slow_case {
        const char* what;
        int grab_ms;  // the capture itself is slow
        int write_ms; // the viewer takes this long before it asks again
    };
    for (const slow_case c : {slow_case{"slow capture", 100, 0}, slow_case{"slow write", 0, 100}}) {
        SCOPED_TRACE(c.what);
        screen.grab_delay_ms = c.grab_ms;
        part_reader producer(generate_board_frames(frames));
        std::string part;
        ASSERT_TRUE(producer.next(part));
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.write_ms));
            const auto asked = clock_type::now();
            ASSERT_TRUE(producer.next(part));
            // No pacing sleep on top of a frame that already took a period.
            EXPECT_LT(ms_since(asked), c.grab_ms + 60.0);
        }
        producer.stop();
    }
}

TEST_F(board_stream_test, stopping_a_producer_that_never_ran_opens_nothing) {
    part_reader producer(generate_board_frames(frames));
    producer.stop();
    std::string part;
    EXPECT_FALSE(producer.next(part));
    EXPECT_EQ(screen.opened, 0);
}

// Pulls parts for `duration` like the HTTP service does; `pause` is the time
// the viewer takes to write each part.
struct viewer_run {
    int parts = 0;
    int repeated = 0; // a part equal to the one before: a frame had twice
    bool ended = false;
};
viewer_run pull_for(frame_sharing& frames, std::chrono::milliseconds duration, std::chrono::milliseconds pause = 0ms) {
    viewer_run run;
    part_reader producer(generate_board_frames(frames));
    std::string part, previous;
    const auto until = clock_type::now() + duration;
    while (clock_type::now() < until) {
        if (!producer.next(part)) {
            run.ended = true;
            break;
        }
        ++run.parts;
        if (part == previous) ++run.repeated;
        previous.swap(part);
        std::this_thread::sleep_for(pause);
    }
    producer.stop();
    return run;
}

TEST_F(board_stream_test, many_viewers_share_about_one_capture_a_period) {
    constexpr int viewers = 12;
    std::vector<viewer_run> runs(viewers);
    std::vector<std::thread> threads;
    const auto start = clock_type::now();
    for (int i = 0; i < viewers; ++i) threads.emplace_back([&, i] { runs[i] = pull_for(frames, 1000ms); });
    for (auto& t : threads) t.join();
    const double seconds = ms_since(start) / 1000.0;

    for (int i = 0; i < viewers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(runs[i].ended);
        EXPECT_GE(runs[i].parts, 8) << "each viewer keeps about 15 parts a second (fewer in a sanitizer build)";
        EXPECT_LE(runs[i].parts, 17);
        EXPECT_EQ(runs[i].repeated, 0);
    }
    // Alone, 12 viewers would make about 180 captures in that second.
    EXPECT_LE(screen.grabs, static_cast<int>(seconds * 16 * 1.5) + 2);
    EXPECT_GE(screen.opened, 1);
    EXPECT_EQ(screen.open_contexts, 0) << "released when the last viewer left";
    EXPECT_EQ(frames.open_regions(), 0u);
}

TEST_F(board_stream_test, a_slow_viewer_slows_only_itself) {
    viewer_run slow, fast_a, fast_b;
    std::thread s([&] { slow = pull_for(frames, 1000ms, 250ms); });
    std::thread a([&] { fast_a = pull_for(frames, 1000ms); });
    std::thread b([&] { fast_b = pull_for(frames, 1000ms); });
    s.join();
    a.join();
    b.join();
    EXPECT_LE(slow.parts, 5);
    EXPECT_GE(fast_a.parts, 8) << "well above the slow viewer's rate";
    EXPECT_GE(fast_b.parts, 8);
    EXPECT_EQ(slow.repeated + fast_a.repeated + fast_b.repeated, 0);
}

TEST_F(board_stream_test, no_viewer_gets_a_frame_twice) {
    // At the level of shared frames: numbers only ever grow for each viewer,
    // whatever the timing of the others.
    constexpr int viewers = 6;
    std::atomic<int> repeated{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i)
        threads.emplace_back([&, i] {
            auto viewer = frames.join();
            std::uint64_t last = 0;
            for (int n = 0; n < 10; ++n) {
                const auto start = clock_type::now();
                const auto frame = viewer.next_frame(clock_type::time_point::max());
                if (!frame || frame->number <= last) ++repeated;
                if (frame) last = frame->number;
                std::this_thread::sleep_until(start + FRAME_PERIOD + std::chrono::milliseconds(i * 3));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(screen.open_contexts, 0);
}

TEST_F(board_stream_test, context_stays_open_until_the_last_viewer_stops) {
    std::vector<part_reader> producers;
    std::string part;
    for (int i = 0; i < 3; ++i) {
        producers.emplace_back(generate_board_frames(frames));
        ASSERT_TRUE(producers.back().next(part));
    }
    EXPECT_EQ(screen.open_contexts, 1) << "the contexts opened to read the monitor list are dropped";
    producers[0].stop();
    producers[2].stop();
    EXPECT_EQ(screen.open_contexts, 1);
    ASSERT_TRUE(producers[1].next(part)) << "the remaining viewer goes on";
    producers[1].stop();
    EXPECT_EQ(screen.open_contexts, 0);
    EXPECT_EQ(frames.open_regions(), 0u);

    // A new viewer afterwards opens a fresh context.
    auto again = generate_board_frames(frames);
    stream_part bytes;
    ASSERT_TRUE(again->next(bytes, [] { return false; }));
    EXPECT_EQ(screen.open_contexts, 1);
    again.reset(); // destroying an unstopped producer releases too
    EXPECT_EQ(screen.open_contexts, 0);
}

TEST_F(board_stream_test, stop_does_not_wait_for_another_viewers_capture) {
    part_reader first(generate_board_frames(frames));
    part_reader second(generate_board_frames(frames));
    std::string part;
    ASSERT_TRUE(first.next(part));
    ASSERT_TRUE(second.next(part));

    std::this_thread::sleep_for(FRAME_PERIOD); // the newest frame is stale: the next ask captures
    screen.hold_grabs();
    std::thread capturing([&] {
        std::string own;
        EXPECT_TRUE(first.next(own));
    });
    ASSERT_TRUE(test_wait([&] { return screen.grabs_waiting == 1; }));
    const auto start = clock_type::now();
    second.stop();
    EXPECT_LT(ms_since(start), 50.0);
    EXPECT_EQ(screen.open_contexts, 1) << "the capturing viewer still holds it";
    screen.release_grabs();
    capturing.join();
    first.stop();
    EXPECT_EQ(screen.open_contexts, 0);
}

TEST_F(board_stream_test, a_failed_capture_ends_the_streams_waiting_on_it) {
    std::vector<part_reader> producers;
    std::string part;
    for (int i = 0; i < 3; ++i) {
        producers.emplace_back(generate_board_frames(frames));
        ASSERT_TRUE(producers.back().next(part));
    }
    std::this_thread::sleep_for(FRAME_PERIOD);
    const int grabs_before = screen.grabs;
    screen.hold_grabs();
    std::vector<int> results(3, -1);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = producers[0].next(part) ? 1 : 0; });
    ASSERT_TRUE(test_wait([&] { return screen.grabs_waiting == 1; }));
    for (int i = 1; i < 3; ++i)
        threads.emplace_back([&, i] {
            std::string own;
            results[i] = producers[i].next(own) ? 1 : 0;
        });
    std::this_thread::sleep_for(30ms); // the other two now wait on that capture
    screen.fail_grab = true;
    screen.release_grabs();
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(screen.grabs, grabs_before + 1) << "the waiting viewers did not capture again";
    EXPECT_EQ(screen.open_contexts, 0);
    EXPECT_EQ(frames.open_regions(), 0u);
    for (auto& p : producers) EXPECT_FALSE(p.next(part)) << "an ended producer stays ended";

    // The next viewer starts afresh.
    screen.fail_grab = false;
    part_reader fresh(generate_board_frames(frames));
    EXPECT_TRUE(fresh.next(part));
}

TEST_F(board_stream_test, a_stream_without_a_monitor_to_capture_ends_without_a_part) {
    struct failure_case {
        const char* what;
        std::vector<monitor_region> monitors;
        bool fail_open;
    };
    for (const auto& c : {failure_case{"only the combined area", {{0, 0, 64, 36}}, false},
                          failure_case{"no display", {{0, 0, 64, 36}, {0, 0, 64, 36}}, true}}) {
        SCOPED_TRACE(c.what);
        screen.set_monitors(c.monitors);
        screen.fail_open = c.fail_open;
        part_reader producer(generate_board_frames(frames));
        std::string part;
        EXPECT_FALSE(producer.next(part));
        EXPECT_TRUE(producer.received.empty());
        EXPECT_EQ(screen.open_contexts, 0);
    }
}

TEST_F(board_stream_test, viewers_of_different_regions_do_not_share) {
    screen.set_monitors({{0, 0, 128, 36}, {0, 0, 64, 36}});
    part_reader left(generate_board_frames(frames));
    std::string part;
    ASSERT_TRUE(left.next(part));
    // The layout changes: a new viewer gets the new first monitor, the old
    // one keeps its region.
    screen.set_monitors({{0, 0, 128, 36}, {64, 0, 64, 36}});
    part_reader right(generate_board_frames(frames));
    ASSERT_TRUE(right.next(part));
    EXPECT_EQ(frames.open_regions(), 2u);
    EXPECT_EQ(screen.open_contexts, 2);
    EXPECT_EQ(screen.grabs, 2);
    left.stop();
    EXPECT_EQ(screen.open_contexts, 1);
    ASSERT_TRUE(right.next(part));
}


// A board on which nothing moves unless the test changes it.
class still_board_test : public board_stream_test {
protected:
    void SetUp() override { screen.moving = false; }

    // The blue of a part's picture, which tells the fake screen's pictures apart.
    static int blue_of(const std::string& part) {
        const auto jpeg = test::jpeg_of_part(part);
        if (!jpeg) return -1;
        const auto image = test::decode_jpeg(*jpeg);
        return image ? image->at(0, 0)[2] : -1;
    }
};

TEST_F(still_board_test, sends_a_frame_only_when_the_board_changes) {
    part_reader viewer(generate_board_frames(frames));
    std::string first, part;
    ASSERT_TRUE(viewer.next(first));
    std::atomic<bool> returned{false};
    bool got = false;
    std::thread pull([&] {
        got = viewer.next(part);
        returned = true;
    });
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(returned) << "no part while nothing changes";
    EXPECT_EQ(screen.grabs, 1) << "nothing is captured while nothing changes";

    const auto changed_at = clock_type::now();
    screen.change();
    pull.join();
    ASSERT_TRUE(got);
    EXPECT_LT(ms_since(changed_at), 1000.0) << "the change goes out when it happens, not at the repeat";
    EXPECT_EQ(screen.grabs, 2);
    EXPECT_NEAR(blue_of(first), 16, 8);
    EXPECT_NEAR(blue_of(part), 32, 8) << "the changed picture";
    viewer.stop();
    EXPECT_EQ(screen.open_contexts, 0);
}

TEST_F(still_board_test, a_redraw_that_changes_no_pixel_sends_nothing) {
    part_reader viewer(generate_board_frames(frames));
    std::string part;
    ASSERT_TRUE(viewer.next(part));
    std::atomic<bool> returned{false};
    std::thread pull([&] {
        EXPECT_TRUE(viewer.next(part));
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    screen.touch();
    ASSERT_TRUE(test_wait([&] { return screen.grabs == 2; })) << "the reported change is looked at";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned) << "the same pixels make no frame";
    screen.change();
    pull.join();
    EXPECT_EQ(screen.grabs, 3);
    EXPECT_NEAR(blue_of(part), 32, 8);
    viewer.stop();
}

TEST_F(still_board_test, one_capture_of_a_change_serves_every_viewer) {
    constexpr int viewers = 6;
    std::vector<part_reader> readers;
    std::string part;
    for (int i = 0; i < viewers; ++i) {
        readers.emplace_back(generate_board_frames(frames));
        ASSERT_TRUE(readers.back().next(part));
    }
    std::vector<std::string> parts(viewers);
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(readers[i].next(parts[i])); });
    std::this_thread::sleep_for(200ms);
    screen.change();
    for (auto& t : threads) t.join();
    EXPECT_EQ(screen.grabs, 2) << "one capture at the start, one for the change";
    for (int i = 0; i < viewers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i], parts[0]);
        EXPECT_NEAR(blue_of(parts[i]), 32, 8);
    }
    for (auto& r : readers) r.stop();
    EXPECT_EQ(screen.open_contexts, 0);
}

TEST_F(still_board_test, a_frame_that_waited_for_its_turn_gives_way_to_a_newer_one) {
    part_reader waiting(generate_board_frames(frames));
    part_reader other(generate_board_frames(frames));
    std::string part, other_part;
    ASSERT_TRUE(waiting.next(part));
    ASSERT_TRUE(other.next(other_part));
    std::thread change([&] {
        std::this_thread::sleep_for(100ms);
        screen.change();
    });
    ASSERT_TRUE(waiting.next(part, [&] {
        // While the part waits, the board changes again and the other viewer
        // captures it.
        std::this_thread::sleep_for(FRAME_PERIOD);
        screen.change();
        ASSERT_TRUE(other.next(other_part));
    }));
    change.join();
    EXPECT_EQ(screen.grabs, 3);
    EXPECT_NEAR(blue_of(other_part), 48, 8);
    EXPECT_EQ(part, other_part) << "the newest frame goes out, not the one that waited";
    // Nothing newer: the part stays as it was.
    screen.change();
    ASSERT_TRUE(other.next(other_part));
    ASSERT_TRUE(waiting.next(part, [] {}));
    EXPECT_EQ(part, other_part);
    waiting.stop();
    other.stop();
}

TEST_F(still_board_test, the_newest_frame_goes_again_at_the_repeat_time) {
    auto viewer = frames.join();
    const auto first = viewer.next_frame(clock_type::now());
    ASSERT_TRUE(first);
    const auto asked = clock_type::now();
    const auto again = viewer.next_frame(asked + 300ms);
    ASSERT_TRUE(again);
    EXPECT_GE(ms_since(asked), 299.0) << "not before the repeat time";
    EXPECT_EQ(again->number, first->number);
    EXPECT_EQ(again->part, first->part) << "the very same bytes, not a new capture";
    EXPECT_EQ(screen.grabs, 1);
}

TEST_F(still_board_test, a_viewer_that_went_away_ends_while_the_board_is_still) {
    part_reader viewer(generate_board_frames(frames));
    std::string part;
    ASSERT_TRUE(viewer.next(part));
    std::atomic<bool> gone{false};
    viewer.client_gone = [&] { return gone.load(); };
    bool got = true;
    std::thread pull([&] { got = viewer.next(part); });
    std::this_thread::sleep_for(100ms);
    gone = true;
    const auto went = clock_type::now();
    pull.join();
    EXPECT_FALSE(got);
    EXPECT_LT(ms_since(went), CLIENT_CHECK_PERIOD.count() + 500.0) << "not held until the repeat time";
    EXPECT_EQ(screen.open_contexts, 0) << "its share was released";
}

TEST_F(board_stream_test, the_stream_is_frame_parts_with_each_head_sent_early) {
    part_reader viewer(generate_board_frames(frames));
    std::string part;
    std::vector<std::string> parts;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(viewer.next(part));
        parts.push_back(part);
    }
    viewer.stop();
    // Byte for byte: the parts one after another, each 39 + n bytes, and the
    // head of the fourth already sent after the third.
    std::string expected;
    for (const auto& p : parts) {
        const auto jpeg = test::jpeg_of_part(p);
        ASSERT_TRUE(jpeg);
        expected += std::string(HEAD) + std::string(*jpeg) + "\r\n";
    }
    EXPECT_EQ(viewer.received, expected + std::string(HEAD));
    EXPECT_EQ(viewer.received.rfind("--frame--"), std::string::npos);
}

} // namespace
} // namespace quillmere
