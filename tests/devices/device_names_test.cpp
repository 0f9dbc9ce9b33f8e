// Names of device addresses: looked up off the caller's thread, once per
// address, a few at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/device_names.h"

namespace quillmere {
namespace {

// A resolver that answers only when the test lets it.
struct held_resolver {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    std::atomic<int> calls{0};

    std::string look_up(const std::string& address) {
        ++calls;
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --running;
        return address == "10.0.0.1" ? "tablet.school.example" : "";
    }
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool wait_running(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
    }
};

bool wait_for_name(device_names& names, const std::string& address, const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
        if (names.name_of(address) == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(device_names, answer_at_once_and_show_a_name_once_its_lookup_has_ended) {
    // Held resolvers outlive the names: a lookup thread may still be in them.
    static held_resolver resolver;
    device_names names([](const std::string& a) { return resolver.look_up(a); });

    // Nothing waits on the held lookups.
    EXPECT_EQ(names.name_of("10.0.0.1"), "");
    for (int i = 2; i <= 8; ++i) EXPECT_EQ(names.name_of("10.0.0." + std::to_string(i)), "");
    ASSERT_TRUE(resolver.wait_running(static_cast<int>(MAX_NAME_LOOKUPS)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(resolver.running, static_cast<int>(MAX_NAME_LOOKUPS)) << "more lookups at once than allowed";
    EXPECT_EQ(names.name_of("10.0.0.1"), "");

    resolver.let_go();
    EXPECT_TRUE(wait_for_name(names, "10.0.0.1", "tablet.school.example"));
    // An address that found no slot is looked up when next asked for.
    names.name_of("10.0.0.8");
    for (int i = 0; i < 1000 && resolver.calls < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(resolver.wait_running(0));
    const int calls = resolver.calls;
    EXPECT_EQ(calls, static_cast<int>(MAX_NAME_LOOKUPS) + 1);
    // Answers are kept: no second lookup of a known address.
    EXPECT_EQ(names.name_of("10.0.0.1"), "tablet.school.example");
    names.name_of("10.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(resolver.calls, calls);
}

} // namespace
} // namespace quillmere
