// "/connect": the URL handed to the browser, and the answers.
#include "test_support.h"

#include <dirent.h>

namespace quillmere {
namespace {

using namespace testing_support;

// Children of this process that have exited but were not reaped.
int zombie_children() {
    // Counts this process's exited but unreaped children by reading each /proc entry's stat file.
    // Entries that are not processes give a file without ')' or an empty string, and the npos
    // check skips them. If /proc cannot be opened it returns 0.
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent* entry = ::readdir(proc)) {
        const std::string stat = read_file(fs::path("/proc") / entry->d_name / "stat");
        // The command name sits inside parentheses and may itself contain ')' or spaces, so
        // parsing starts after the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // After the closing parenthesis come the one-letter state and then the parent's pid, so
        // only a child of ours in state 'Z' is counted.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z')
            ++zombies;
    }
    ::closedir(proc);
    return zombies;
}

using connect_test = handoff_fixture;

TEST_F(connect_test, hands_the_page_url_to_the_browser) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20:8080", "http://192.168.1.20:8080"},
        {"https%3A%2F%2Fexample.org%2Fboard%3Fa%3D1", "https://example.org/board?a=1"},
        {"http://10.0.0.5", "http://10.0.0.5"},
        {"HTTP://10.0.0.5", "http://HTTP://10.0.0.5"},
        {"httpbin.local", "http://httpbin.local"},
        {"http%2F..%2Fnotes.desktop", "http://http/../notes.desktop"}, // never a path to open
        {"https:relative", "http://https:relative"},
        {"Http", "http://Http"},
        {"%20%20", "http://  "},
        {"tablet.local&tablet_ip=second", "http://tablet.local"},
        {"-x", "http://-x"},
    };
    // The record file only grows across the loop, so after the n-th request n lines are expected.
    std::size_t count = 0;
    for (const auto& [query, url] : cases) {
        std::string body;
        EXPECT_EQ(get(std::string("/connect?tablet_ip=") + query, &body), 200) << query;
        EXPECT_EQ(status_of(body), "success");
        const auto urls = wait_opened(++count);
        ASSERT_EQ(urls.size(), count) << query;
        // The newest line belongs to this request.
        EXPECT_EQ(urls.back(), url) << query;
    }
}

TEST_F(connect_test, absent_or_empty_tablet_ip_gets_400_and_opens_nothing) {
    // These cover no query, an empty value, another parameter only, and the key without '='.
    for (const char* target : {"/connect", "/connect?tablet_ip=", "/connect?other=1.2.3.4", "/connect?tablet_ip"}) {
        std::string body;
        EXPECT_EQ(get(target, &body), 400) << target;
        EXPECT_EQ(status_of(body), "error") << target;
    }
    // Gives an opener started by mistake time to append before the record is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(opened().empty());
}

TEST_F(connect_test, does_not_wait_for_the_browser_and_reaps_it) {
    // The opener lives about a second, so a reply under 700ms shows the handler did not wait for
    // it.
    install_opener("sleep 1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/connect?tablet_ip=10.0.0.7"), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_EQ(wait_opened(1).size(), 1u);
    bool reaped = false;
    // Polls for up to 300 × 10ms = 3s, so the child has time to exit and be reaped.
    for (int i = 0; i < 300 && !reaped; ++i, std::this_thread::sleep_for(10ms)) reaped = zombie_children() == 0;
    EXPECT_TRUE(reaped);
}

TEST_F(connect_test, no_browser_still_gets_success) {
    // PATH holds only the tools folder, so no opener can be found. The reply is still 200, while
    // open_url itself reports false.
    remove_opener();
    EXPECT_EQ(get("/connect?tablet_ip=10.0.0.7"), 200);
    EXPECT_FALSE(open_url("http://10.0.0.7"));
}

TEST_F(connect_test, every_request_opens_again) {
    // Identical requests are not merged, and each one starts the opener again.
    EXPECT_EQ(get("/connect?tablet_ip=10.0.0.7"), 200);
    EXPECT_EQ(get("/connect?tablet_ip=10.0.0.7"), 200);
    EXPECT_EQ(wait_opened(2), (std::vector<std::string>{"http://10.0.0.7", "http://10.0.0.7"}));
}

} // namespace
} // namespace quillmere
