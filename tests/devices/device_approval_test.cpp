// The device registry, the browser-borne checks and the control gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "host/device_approval.h"
#include "platform/net.h"
#include "tests/support/address_literal_cases.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// A registry with a clock the test moves and a count of prompts.
class registry_test : public testing::Test {
protected:
    // The test clock starts an hour past the epoch and moves only when a test adds to it, so every
    // time-based rule is checked against exact, known gaps.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // Counts calls of the prompt callback, the registry's first constructor argument.
    int prompts = 0;
    // Counts reads of the host's own addresses, so tests can check when the registry re-reads its
    // interfaces and when it relies on what it already read.
    int address_lookups = 0;
    // Addresses the look-up reports as the host's own; a test can push a new one here, and it
    // takes effect only at the registry's next read.
    std::vector<std::string> own{"127.0.0.1", "10.200.1.1", "192.168.5.9"};
    // Arguments in order: prompt callback, clock, own-address look-up, approval secret. The
    // lambdas read now and own through this on each call, so later changes to either are seen by
    // the registry.
    device_registry devices{[this] { ++prompts; }, [this] { return now; },
                            [this] {
                                ++address_lookups;
                                // Returns the current contents of own, including anything pushed
                                // after construction.
                                return own;
                            },
                            "00112233445566778899aabbccddeeff"};
};

TEST_F(registry_test, a_new_device_waits_until_the_teacher_decides) {
    // Asking is not read-only: an unknown address is refused, recorded as pending and prompts in
    // the same call.
    EXPECT_FALSE(devices.allows_control("10.0.0.5", asked_by::connection));
    EXPECT_EQ(devices.standing("10.0.0.5"), device_standing::pending);
    EXPECT_EQ(prompts, 1);

    // ASSERT stops the test here if allow refuses, since every later step assumes the device was
    // approved.
    ASSERT_TRUE(devices.allow("10.0.0.5"));
    EXPECT_TRUE(devices.allows_control("10.0.0.5", asked_by::connection));
    // devices() returns the lists by value; each call gives the state at that moment.
    EXPECT_EQ(devices.devices().approved, std::vector<std::string>{"10.0.0.5"});
    EXPECT_TRUE(devices.devices().pending.empty());

    // deny works on an approved device as well as on a pending one, and takes control away at
    // once.
    ASSERT_TRUE(devices.deny("10.0.0.5"));
    EXPECT_FALSE(devices.allows_control("10.0.0.5", asked_by::connection));
    EXPECT_EQ(devices.devices().denied, std::vector<std::string>{"10.0.0.5"});

    // Removed: forgotten, so it asks anew (and may prompt again).
    ASSERT_TRUE(devices.remove("10.0.0.5"));
    EXPECT_EQ(devices.standing("10.0.0.5"), device_standing::unknown);
    // Without moving past PROMPT_INTERVAL the second ask would be recorded without a prompt,
    // because at most one prompt is allowed per interval and the first prompt was at the start of
    // the test.
    now += PROMPT_INTERVAL;
    EXPECT_FALSE(devices.allows_control("10.0.0.5", asked_by::connection));
    EXPECT_EQ(devices.standing("10.0.0.5"), device_standing::pending);
    EXPECT_EQ(prompts, 2);
}

TEST_F(registry_test, approval_is_per_address) {
    devices.allow("10.0.0.5");
    EXPECT_TRUE(devices.allows_control("10.0.0.5", asked_by::connection));
    EXPECT_FALSE(devices.allows_control("10.0.0.6", asked_by::connection));
    EXPECT_FALSE(devices.allows_control("10.0.0.50", asked_by::connection));
}

TEST_F(registry_test, keeps_only_the_sixteen_newest_datagram_senders) {
    for (int i = 1; i <= 20; ++i) devices.allows_control("10.1.0." + std::to_string(i), asked_by::datagram);
    device_lists lists = devices.devices();
    ASSERT_EQ(lists.pending.size(), MAX_PENDING_DEVICES);
    EXPECT_EQ(lists.pending.front(), "10.1.0.5");
    EXPECT_EQ(lists.pending.back(), "10.1.0.20");
    // A dropped sender is forgotten, not denied, so it can ask again later.
    EXPECT_EQ(devices.standing("10.1.0.4"), device_standing::unknown);
    // Asking again does not move a pending device nor duplicate it.
    devices.allows_control("10.1.0.5", asked_by::datagram);
    // Comparing with the earlier copy shows the re-asking sender neither moved to the back nor
    // appeared twice.
    EXPECT_EQ(devices.devices().pending, lists.pending);
    // Decided devices are not pending and leave room.
    devices.deny("10.1.0.6");
    devices.allow("10.1.0.7");
    // Sixteen pending minus one denied minus one allowed leaves fourteen: a decision takes the
    // device out of the pending share.
    EXPECT_EQ(devices.devices().pending.size(), MAX_PENDING_DEVICES - 2);
}

// Connection askers are counted apart from datagram senders, so no flood of datagrams can push
// them off the list.
TEST_F(registry_test, a_device_that_asked_over_a_connection_outlasts_any_number_of_datagram_senders) {
    devices.allows_control("10.0.0.5", asked_by::connection); // the tablet
    for (int i = 1; i <= 200; ++i) devices.allows_control("10.1.0." + std::to_string(i), asked_by::datagram);
    device_lists lists = devices.devices();
    // Sixteen datagram senders fill their share, plus the one connection asker, for seventeen
    // pending.
    EXPECT_EQ(lists.pending.size(), MAX_PENDING_DEVICES + 1);
    EXPECT_EQ(devices.standing("10.0.0.5"), device_standing::pending);
    // Listed last, so the page (newest first) shows it first.
    EXPECT_EQ(lists.pending.back(), "10.0.0.5");
    // Its own forged datagrams change nothing about it; the teacher can allow it.
    devices.allows_control("10.0.0.5", asked_by::datagram);
    // allow still succeeds after the datagram from the same address, so that datagram left it in
    // the connection share.
    EXPECT_TRUE(devices.allow("10.0.0.5"));
    EXPECT_TRUE(devices.allows_control("10.0.0.5", asked_by::connection));
}

// Once an address has asked over a connection it belongs to the connection share, even if it first
// came by datagram; forty later datagram senders leave it pending and the total at sixteen plus
// one.
TEST_F(registry_test, a_datagram_sender_that_asks_over_a_connection_is_kept_like_one) {
    devices.allows_control("10.0.0.5", asked_by::datagram);
    devices.allows_control("10.0.0.5", asked_by::connection);
    for (int i = 1; i <= 40; ++i) devices.allows_control("10.1.0." + std::to_string(i), asked_by::datagram);
    EXPECT_EQ(devices.standing("10.0.0.5"), device_standing::pending);
    EXPECT_EQ(devices.devices().pending.size(), MAX_PENDING_DEVICES + 1);
}

// Connection askers leave PENDING_CONNECTION_LIFETIME after their last connection ask; only
// another connection ask renews that time.
TEST_F(registry_test, a_device_that_stops_asking_over_a_connection_leaves_after_its_lifetime) {
    devices.allows_control("10.0.0.5", asked_by::connection);
    devices.allows_control("10.0.0.6", asked_by::connection);
    // Asking again over a connection keeps it; datagrams do not.
    now += PENDING_CONNECTION_LIFETIME - 1s;
    devices.allows_control("10.0.0.5", asked_by::connection);
    devices.allows_control("10.0.0.6", asked_by::datagram);
    EXPECT_EQ(devices.devices().pending, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    now += 1s;
    EXPECT_EQ(devices.standing("10.0.0.6"), device_standing::unknown);
    EXPECT_EQ(devices.devices().pending, std::vector<std::string>{"10.0.0.5"});
    now += PENDING_CONNECTION_LIFETIME;
    EXPECT_TRUE(devices.devices().pending.empty());
    // Asking again lists it again.
    devices.allows_control("10.0.0.6", asked_by::connection);
    EXPECT_EQ(devices.standing("10.0.0.6"), device_standing::pending);
}

TEST_F(registry_test, keeps_at_most_sixty_four_connection_devices_pushing_out_the_quietest) {
    for (std::size_t i = 0; i < MAX_PENDING_CONNECTION_DEVICES; ++i) {
        devices.allows_control("10.2.0." + std::to_string(i), asked_by::connection);
        now += 1s;
    }
    // The first asks again: the second is now the quietest.
    devices.allows_control("10.2.0.0", asked_by::connection);
    devices.allows_control("10.2.1.0", asked_by::connection);
    EXPECT_EQ(devices.devices().pending.size(), MAX_PENDING_CONNECTION_DEVICES);
    EXPECT_EQ(devices.standing("10.2.0.1"), device_standing::unknown);
    EXPECT_EQ(devices.standing("10.2.0.0"), device_standing::pending);
    EXPECT_EQ(devices.standing("10.2.1.0"), device_standing::pending);
    // Datagram senders have their own share and push none of them out.
    for (int i = 0; i < 40; ++i) devices.allows_control("10.3.0." + std::to_string(i), asked_by::datagram);
    // Sixty-four connection askers plus sixteen datagram senders make eighty; the datagram senders
    // beyond their sixteen push out only each other.
    EXPECT_EQ(devices.devices().pending.size(), MAX_PENDING_CONNECTION_DEVICES + MAX_PENDING_DEVICES);
    EXPECT_EQ(devices.standing("10.2.1.0"), device_standing::pending);
}

// Datagram senders here: they wait on the list however long they are quiet.
TEST_F(registry_test, prompts_at_most_once_per_interval_and_never_twice_for_a_device) {
    // The first new device prompts at once, since no prompt has happened yet.
    devices.allows_control("10.0.0.1", asked_by::datagram);
    EXPECT_EQ(prompts, 1);
    // Within the interval: a new device waits without a prompt of its own.
    now += 5s;
    // Five seconds after the last prompt both new devices are recorded quietly.
    devices.allows_control("10.0.0.2", asked_by::datagram);
    devices.allows_control("10.0.0.3", asked_by::datagram);
    EXPECT_EQ(prompts, 1);
    // The shown device asking again never prompts, however long it waits.
    now += 1h;
    for (int i = 0; i < 5; ++i) devices.allows_control("10.0.0.1", asked_by::datagram);
    EXPECT_EQ(prompts, 1);
    // A device that came in the quiet time has not been shown yet: it does.
    devices.allows_control("10.0.0.2", asked_by::datagram);
    EXPECT_EQ(prompts, 2);
    // That prompt showed every pending device, 10.0.0.3 included.
    now += 1h;
    devices.allows_control("10.0.0.3", asked_by::datagram);
    devices.allows_control("10.0.0.2", asked_by::datagram);
    // Neither prompts, since both were pending when the second prompt went out.
    EXPECT_EQ(prompts, 2);
    // A new device long after the last prompt prompts; one that comes 1 ms
    // short of the interval after that waits quietly.
    devices.allows_control("10.0.0.4", asked_by::datagram);
    // The last prompt was an hour ago, well past the interval, so the new device prompts at once.
    EXPECT_EQ(prompts, 3);
    // Counted from the prompt just made, one millisecond short of the interval is still too early,
    // so the next new device is recorded without a prompt.
    now += PROMPT_INTERVAL - 1ms;
    devices.allows_control("10.0.0.9", asked_by::datagram);
    EXPECT_EQ(prompts, 3);
}

TEST_F(registry_test, a_denied_device_never_prompts) {
    // deny works on an address the registry has never seen, recording it as denied straight away.
    devices.deny("10.0.0.8");
    for (int i = 0; i < 3; ++i) {
        now += 1h;
        // Each ask an hour apart, well past any prompt interval, is refused without a prompt and
        // leaves the device denied.
        EXPECT_FALSE(devices.allows_control("10.0.0.8", asked_by::connection));
    }
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(devices.standing("10.0.0.8"), device_standing::denied);
}

TEST_F(registry_test, the_host_itself_is_never_served_control_nor_recorded) {
    for (const char* address : {"127.0.0.1", "127.8.9.10", "10.200.1.1", "192.168.5.9"}) {
        for (asked_by asked : {asked_by::connection, asked_by::datagram}) {
            SCOPED_TRACE(std::string(address) + (asked == asked_by::connection ? " over a connection" : " by datagram"));
            EXPECT_FALSE(devices.allows_control(address, asked));
            EXPECT_TRUE(devices.is_host(address));
            EXPECT_EQ(devices.standing(address), device_standing::unknown);
            // The teacher can neither let the host in nor record it.
            EXPECT_FALSE(devices.allow(address));
            EXPECT_FALSE(devices.deny(address));
            EXPECT_FALSE(devices.allows_control(address, asked));
        }
    }
    EXPECT_TRUE(devices.devices().pending.empty());
    EXPECT_TRUE(devices.devices().approved.empty());
    EXPECT_EQ(prompts, 0);
    // An address one apart from an own address is not the host: the match is on the whole address.
    EXPECT_FALSE(devices.is_host("10.200.1.2"));
}

TEST_F(registry_test, looks_at_the_interfaces_only_for_addresses_not_yet_known) {
    // A loopback address is known as the host without reading the interfaces.
    devices.allows_control("127.0.0.1", asked_by::datagram);
    EXPECT_EQ(address_lookups, 0); // loopback needs no look-up
    // The first unknown address that is not loopback causes one read.
    devices.allows_control("10.0.0.1", asked_by::datagram);
    EXPECT_EQ(address_lookups, 1);
    devices.allow("10.0.0.2");
    // The count is taken after allow, so whether allow read the interfaces does not matter for
    // what follows.
    int before = address_lookups;
    // An hour on, any earlier read is older than OWN_ADDRESSES_LIFETIME, yet addresses already
    // pending or approved still cause no read.
    now += 1h;
    for (int i = 0; i < 100; ++i) {
        devices.allows_control("10.0.0.1", asked_by::datagram); // pending
        devices.allows_control("10.0.0.2", asked_by::datagram); // approved
    }
    EXPECT_EQ(address_lookups, before);
    // A flood of new addresses reads the interfaces once per second.
    for (int i = 0; i < 100; ++i) devices.allows_control("10.4.0." + std::to_string(i), asked_by::datagram);
    // A hundred new addresses at the same moment cause one read; the other ninety-nine use its
    // result.
    EXPECT_EQ(address_lookups, before + 1);
    now += OWN_ADDRESSES_LIFETIME - 1ms;
    // One millisecond before that result expires, a new address still uses it.
    devices.allows_control("10.4.1.1", asked_by::datagram);
    EXPECT_EQ(address_lookups, before + 1);
    // A new own address counts once the list is read again.
    own.push_back("10.4.1.2");
    now += 1ms;
    EXPECT_FALSE(devices.allows_control("10.4.1.2", asked_by::datagram));
    EXPECT_EQ(devices.standing("10.4.1.2"), device_standing::unknown);
    EXPECT_EQ(address_lookups, before + 2);
}

TEST_F(registry_test, refuses_text_that_is_not_an_ipv4_address_without_recording_it) {
    // Empty text, an IPv6 address, a name, three parts, a part above 255, a trailing space and
    // five parts are all refused by both calls.
    for (const char* text : {"", "::1", "localhost", "10.0.0", "10.0.0.256", "10.0.0.1 ", "1.2.3.4.5"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(devices.allows_control(text, asked_by::connection));
        EXPECT_FALSE(devices.allow(text));
    }
    EXPECT_TRUE(devices.devices().pending.empty());
    EXPECT_TRUE(devices.devices().approved.empty());
    EXPECT_EQ(prompts, 0);
}

// Eight threads make 1600 asks in all, spread over ten addresses; the registry must serialize them
// so each address is stored once and only the first ask prompts, since the clock never moves.
TEST_F(registry_test, many_threads_asking_at_once_record_each_device_once_and_prompt_once) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 200; ++i) devices.allows_control("10.3.0." + std::to_string(i % 10), asked_by::connection);
        });
    for (auto& thread : threads) thread.join();
    device_lists lists = devices.devices();
    EXPECT_EQ(lists.pending.size(), 10u);
    // A set of the same entries has the same size only if no address was listed twice.
    EXPECT_EQ(std::set<std::string>(lists.pending.begin(), lists.pending.end()).size(), 10u);
    EXPECT_EQ(prompts, 1);
}

TEST(own_addresses, are_read_from_the_interfaces) {
    std::vector<std::string> addresses = local_ipv4_addresses();
    // Reads the real interfaces of the machine running the test, where loopback is always
    // expected.
    ASSERT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    for (const std::string& address : addresses) EXPECT_TRUE(is_ipv4_address(address)) << address;
    // The registry's default look-up is this one.
    device_registry devices([] {}, std::chrono::steady_clock::now);
    // Every address the real look-up returns is the host for a registry built with the default
    // look-up.
    for (const std::string& address : addresses) EXPECT_TRUE(devices.is_host(address)) << address;
}

TEST(address_literals, are_read_in_the_strict_forms_only) {
    // Table-driven: parse_ipv4_address returns an optional value, and is_ipv4_address must agree
    // with whether it has one.
    for (const auto& c : test_support::IPV4_LITERAL_CASES) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(parse_ipv4_address(c.text), c.value);
        EXPECT_EQ(is_ipv4_address(c.text), c.value.has_value());
    }
    for (const auto& c : test_support::IPV6_LITERAL_CASES) EXPECT_EQ(is_ipv6_address(c.text), c.is_address) << c.text;
}

// Each call yields 64 lowercase hex digits, and two calls in a row give different secrets.
TEST(approval_secret, is_64_hex_digits_and_differs_per_start) {
    std::string a = make_approval_secret();
    std::string b = make_approval_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(approval_secret, matches_only_the_whole_secret) {
    // The fourth constructor argument sets the secret; here it is plain text and not hex, so any
    // text is accepted.
    device_registry devices([] {}, std::chrono::steady_clock::now, [] { return std::vector<std::string>{}; },
                            "s3cr3t-value");
    EXPECT_TRUE(devices.secret_matches("s3cr3t-value"));
    // A shorter or longer value, a changed case or a changed last character each fail, so the
    // whole text must match exactly.
    for (const char* wrong : {"", "s3cr3t-valu", "s3cr3t-value0", "S3cr3t-value", "s3cr3t-valuf", "x"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(devices.secret_matches(wrong));
    }
}

TEST(constant_time_comparison, compares_whole_texts) {
    struct comparison {
        std::string a, b;
        bool same;
    };
    // Texts with a NUL are built with an explicit length so the NUL is kept; a string made from a
    // bare literal would stop there, and these cases show bytes after a NUL are compared too.
    const comparison cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "xbc", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {"abc", std::string("abc\0", 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
        EXPECT_EQ(same_text_in_constant_time(c.a, c.b), c.same);
    }
}

// Port 5555 and the name classroom-pc are what the browser checks accept in Origin and Host; the
// predicate tells which addresses are the host's own. Loopback and localhost pass those checks
// even though the predicate does not list them.
host_identity test_host() {
    return {5555, "classroom-pc", [](const std::string& a) { return a == "10.200.1.1" || a == "192.168.5.9"; }};
}

// Every browser check uses the same POST from loopback, so only the headers vary from case to
// case.
request with_headers(std::map<std::string, std::string> headers) {
    request r;
    r.method = "POST";
    r.path = "/keyboard-action";
    r.client_address = "127.0.0.1";
    r.headers = std::move(headers);
    return r;
}

// No headers at all passes. An Origin passes only with http, port 5555, a known host name or own
// address and nothing else, no path and no user part. Cross-site and same-site fetch metadata are
// refused. A Host header may leave out the port, but a known name followed by more labels is
// refused. One failing header refuses the whole request.
TEST(browser_checks, refuse_what_a_foreign_page_could_send) {
    struct check {
        std::map<std::string, std::string> headers;
        bool passes;
    };
    const check cases[] = {
        // The tablet app: no browser headers at all.
        {{}, true},
        {{{"host", "10.200.1.1:5555"}}, true},
        // Origins.
        {{{"origin", "http://127.0.0.1:5555"}}, true},
        {{{"origin", "http://localhost:5555"}}, true},
        {{{"origin", "http://LocalHost:5555"}}, true},
        {{{"origin", "http://classroom-pc:5555"}}, true},
        {{{"origin", "http://10.200.1.1:5555"}}, true},
        {{{"origin", "http://127.0.0.1:8080"}}, false},
        {{{"origin", "http://127.0.0.1"}}, false},
        {{{"origin", "https://127.0.0.1:5555"}}, false},
        {{{"origin", "http://10.200.1.2:5555"}}, false},
        {{{"origin", "http://evil.example:5555"}}, false},
        {{{"origin", "https://evil.example"}}, false},
        {{{"origin", "null"}}, false},
        {{{"origin", ""}}, false},
        {{{"origin", "http://127.0.0.1:5555/"}}, false},
        {{{"origin", "http://user@127.0.0.1:5555"}}, false},
        // Fetch metadata.
        {{{"sec-fetch-site", "cross-site"}}, false},
        {{{"sec-fetch-site", "same-site"}}, false},
        {{{"sec-fetch-site", "same-origin"}, {"origin", "http://127.0.0.1:5555"}}, true},
        {{{"sec-fetch-site", "none"}}, true},
        // Host names: DNS rebinding.
        {{{"host", "127.0.0.1:5555"}}, true},
        {{{"host", "127.0.0.1"}}, true},
        {{{"host", "localhost:5555"}}, true},
        {{{"host", "classroom-pc:5555"}}, true},
        {{{"host", "CLASSROOM-PC"}}, true},
        {{{"host", "[::1]:5555"}}, true},
        {{{"host", "evil.example:5555"}}, false},
        {{{"host", "localhost.evil.example:5555"}}, false},
        {{{"host", "classroom-pc.evil.example"}}, false},
        {{{"host", "127.0.0.1.nip.example:5555"}}, false},
        // One bad header is enough.
        {{{"host", "127.0.0.1:5555"}, {"origin", "http://evil.example:5555"}}, false},
        {{{"host", "evil.example:5555"}, {"origin", "http://127.0.0.1:5555"}}, false},
    };
    host_identity host = test_host();
    for (const auto& c : cases) {
        std::string label;
        // The label lists every header of the case so a failure shows which one it was.
        for (const auto& [name, value] : c.headers) label += name + ": " + value + "; ";
        SCOPED_TRACE(label);
        EXPECT_EQ(passes_browser_checks(with_headers(c.headers), host), c.passes);
    }
}

TEST(control_gate, refuses_with_403_and_records_only_devices_that_pass_the_browser_checks) {
    int prompts = 0;
    device_registry devices([&] { ++prompts; }, std::chrono::steady_clock::now,
                            [] { return std::vector<std::string>{"10.200.1.1"}; });
    // The gate returns a reply to refuse a request and an empty optional to let it through to the
    // handler.
    gate check = control_gate(devices, test_host());

    // No browser headers, so the browser checks pass and only the device's standing decides.
    request from_device = with_headers({});
    from_device.client_address = "10.200.1.2";
    std::optional<reply> refusal = check(from_device);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 403);
    EXPECT_EQ(refusal->content_type, "application/json");
    EXPECT_NE(refusal->body.find("\"error\""), std::string::npos);
    // The refusal also records the device as pending and prompts, as a direct ask over a
    // connection does.
    EXPECT_EQ(devices.standing("10.200.1.2"), device_standing::pending);
    EXPECT_EQ(prompts, 1);

    devices.allow("10.200.1.2");
    // Empty optional: the gate lets the approved device through.
    EXPECT_FALSE(check(from_device));
    // An approved device's browser, driven by a foreign page, is still refused.
    request foreign = with_headers({{"origin", "http://evil.example"}});
    foreign.client_address = "10.200.1.2";
    // Approval does not skip the browser checks; a refusal is returned.
    EXPECT_TRUE(check(foreign));

    // A foreign page does not put a new device on the list.
    foreign.client_address = "10.200.1.3";
    EXPECT_TRUE(check(foreign));
    // The browser checks run before the device is recorded, so a failing request leaves no trace
    // on the list.
    EXPECT_EQ(devices.standing("10.200.1.3"), device_standing::unknown);

    // The host itself is refused, whatever it sends: a request from there
    // is a page in the board's browser. It is not put on the list either.
    for (const char* address : {"127.0.0.1", "10.200.1.1"}) {
        // The four header sets run from no headers, through own Host or Origin, to a foreign
        // Origin with cross-site metadata; all are refused the same way.
        for (const auto& headers : std::vector<std::map<std::string, std::string>>{
                 {}, {{"host", "127.0.0.1:5555"}}, {{"origin", "http://127.0.0.1:5555"}},
                 {{"origin", "http://evil.example"}, {"sec-fetch-site", "cross-site"}}}) {
            request from_host = with_headers(headers);
            from_host.client_address = address;
            std::optional<reply> refused = check(from_host);
            ASSERT_TRUE(refused) << address;
            EXPECT_EQ(refused->status, 403) << address;
        }
        EXPECT_EQ(devices.standing(address), device_standing::unknown);
    }
    // None of the host's requests prompted, so the count stays at the single prompt from the first
    // device.
    EXPECT_EQ(prompts, 1);
}

} // namespace
} // namespace quillmere
