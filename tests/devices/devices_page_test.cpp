// The devices page: who may see it, its content, and the teacher's actions.
#include <gtest/gtest.h>

#include "host/devices_page.h"

namespace quillmere {
namespace {

// Used both as the registry's approval secret and in posted form bodies; tests cut one character
// off or add one to make near-miss secrets.
const std::string SECRET = "0fcbe43a4a730a4ac6326f793beae681";

class devices_page_test : public testing::Test {
protected:
    device_registry registry{[] {}, std::chrono::steady_clock::now,
                             [] { return std::vector<std::string>{"10.200.1.1"}; }, SECRET};
    // The host predicate defers to the registry, so the page gate and the registry agree on which
    // addresses are the host's.
    host_identity host{5555, "classroom-pc", [this](const std::string& a) { return registry.is_host(a); }};
    // Declared after registry and host, so both are already constructed when devices_gate receives
    // them.
    gate check = devices_gate(registry, host);
    int stops = 0; // how often the page asked the host to stop

    // Every request built here targets /devices; method, client, headers and body vary.
    request make(const std::string& method, const std::string& client, std::map<std::string, std::string> headers,
                 std::string body = "") {
        request r;
        r.method = method;
        r.path = "/devices";
        r.client_address = client;
        r.headers = std::move(headers);
        r.body = std::move(body);
        return r;
    }

    // Gate, then handler, as the HTTP service does.
    reply serve(request r) {
        // A refusal from the gate is returned as is and the handler never runs.
        if (std::optional<reply> refused = check(r)) return std::move(*refused);
        // The first member of the options counts stop requests; the handler calls it only when a
        // stop is carried out.
        return devices(r, registry, {[this] { ++stops; }, nullptr, {}});
    }

    // The default Origin and Host match the host's own page, so only the body decides the outcome.
    reply post(const std::string& body, std::map<std::string, std::string> headers = {
                                            {"origin", "http://127.0.0.1:5555"}, {"host", "127.0.0.1:5555"}}) {
        return serve(make("POST", "127.0.0.1", std::move(headers), body));
    }
};

// The page is hidden with 404, not 403, from any client that is not the host, approved or not,
// with an empty address, whatever Origin or secret it sends.
TEST_F(devices_page_test, is_not_found_for_any_other_device) {
    registry.allow("10.200.1.2"); // even an approved one
    for (const char* method : {"GET", "POST"})
        for (const char* client : {"10.200.1.2", "10.200.1.3", ""}) {
            SCOPED_TRACE(std::string(method) + " from " + client);
            std::optional<reply> refused =
                check(make(method, client, {{"origin", "http://127.0.0.1:5555"}}, "secret=" + SECRET));
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 404);
        }
    for (const char* client : {"127.0.0.1", "10.200.1.1"}) {
        SCOPED_TRACE(client);
        // A GET with no headers from loopback or an own address gets the page.
        EXPECT_EQ(serve(make("GET", client, {})).status, 200);
    }
}

// Two pending, one approved and one denied device each get their own text; the page reloads itself
// every 2 seconds and carries the secret in a form field for the actions.
TEST_F(devices_page_test, shows_pending_approved_and_denied_devices_with_their_buttons) {
    registry.allows_control("192.168.1.23", asked_by::connection);
    registry.allows_control("192.168.1.24", asked_by::connection);
    registry.allow("192.168.1.30");
    registry.deny("192.168.1.40");
    reply page = serve(make("GET", "127.0.0.1", {{"host", "localhost:5555"}}));
    ASSERT_EQ(page.status, 200);
    const std::string& html = page.body;
    EXPECT_NE(html.find("Allow 192.168.1.23 to control this computer?"), std::string::npos);
    EXPECT_NE(html.find("Allow 192.168.1.24 to control this computer?"), std::string::npos);
    EXPECT_EQ(html.find("Allow 192.168.1.30 to control"), std::string::npos);
    EXPECT_NE(html.find("192.168.1.30 may control this computer."), std::string::npos);
    EXPECT_NE(html.find("192.168.1.40 is denied."), std::string::npos);
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"2\">"), std::string::npos);
    EXPECT_NE(html.find("name=\"secret\" value=\"" + SECRET + "\""), std::string::npos);
    EXPECT_NE(html.find("value=\"allow\""), std::string::npos);
    EXPECT_NE(html.find("value=\"deny\""), std::string::npos);
    EXPECT_NE(html.find("value=\"remove\""), std::string::npos);
    // The newest request comes first.
    EXPECT_LT(html.find("Allow 192.168.1.24"), html.find("Allow 192.168.1.23"));

    // Headers are a list of name and value pairs; this returns the first value with that exact
    // name, or empty text.
    auto header = [&](const std::string& name) {
        for (const auto& [n, v] : page.headers)
            if (n == name) return v;
        return std::string();
    };
    // The page must not be stored by caches nor shown inside a frame.
    EXPECT_EQ(header("Cache-Control"), "no-store");
    EXPECT_EQ(header("X-Frame-Options"), "DENY");
    EXPECT_EQ(header("Content-Security-Policy"), "frame-ancestors 'none'");
}

TEST_F(devices_page_test, the_teachers_actions_change_the_registry_and_return_to_the_page) {
    registry.allows_control("192.168.1.23", asked_by::connection);
    // A done action answers 303 with Location /devices and no other header, sending the browser
    // back to the page.
    reply done = post("secret=" + SECRET + "&action=allow&address=192.168.1.23");
    EXPECT_EQ(done.status, 303);
    ASSERT_EQ(done.headers.size(), 1u);
    EXPECT_EQ(done.headers[0], std::make_pair(std::string("Location"), std::string("/devices")));
    EXPECT_TRUE(registry.allows_control("192.168.1.23", asked_by::connection));

    // The secret is last here, so field order in the body does not matter.
    EXPECT_EQ(post("action=remove&address=192.168.1.23&secret=" + SECRET).status, 303);
    EXPECT_EQ(registry.standing("192.168.1.23"), device_standing::unknown);

    // deny also works on a device that was just removed and is unknown.
    EXPECT_EQ(post("secret=" + SECRET + "&action=deny&address=192.168.1.23").status, 303);
    EXPECT_EQ(registry.standing("192.168.1.23"), device_standing::denied);
}

// Each case must be refused with nothing changed: 403 for a missing or wrong secret, or for
// headers failing the browser checks; 400 for an unknown action, a missing or malformed address,
// or the host's own address.
TEST_F(devices_page_test, refuses_actions_without_the_secret_or_from_another_origin) {
    registry.allows_control("192.168.1.23", asked_by::connection);
    const std::string good = "secret=" + SECRET + "&action=allow&address=192.168.1.23";
    struct refusal {
        std::string body;
        std::map<std::string, std::string> headers;
        int status;
    };
    const std::map<std::string, std::string> own = {{"origin", "http://127.0.0.1:5555"}};
    // Unlike the control gate, an action without any Origin is refused, so only the page's own
    // form can post one.
    const refusal cases[] = {
        {"action=allow&address=192.168.1.23", own, 403},
        {"secret=&action=allow&address=192.168.1.23", own, 403},
        {"secret=" + SECRET.substr(1) + "&action=allow&address=192.168.1.23", own, 403},
        {"secret=" + SECRET + "0&action=allow&address=192.168.1.23", own, 403},
        {good, {}, 403},                                            // no Origin
        {good, {{"origin", "null"}}, 403},                          // sandboxed or file page
        {good, {{"origin", "http://evil.example"}}, 403},
        {good, {{"origin", "http://127.0.0.1:8080"}}, 403},
        {good, {{"origin", "http://127.0.0.1:5555"}, {"sec-fetch-site", "cross-site"}}, 403},
        {good, {{"origin", "http://127.0.0.1:5555"}, {"host", "evil.example:5555"}}, 403},
        {"secret=" + SECRET + "&action=approve&address=192.168.1.23", own, 400},
        {"secret=" + SECRET + "&action=allow", own, 400},
        {"secret=" + SECRET + "&action=allow&address=not-an-address", own, 400},
        {"secret=" + SECRET + "&action=deny&address=127.0.0.1", own, 400}, // the host is never recorded
        {"action=stop", own, 403},
        {"secret=" + SECRET.substr(1) + "&action=stop", own, 403},
        {"secret=" + SECRET + "&action=stop", {}, 403},
        {"secret=" + SECRET + "&action=stop", {{"origin", "http://evil.example"}}, 403},
        {"secret=" + SECRET + "&action=stop", {{"origin", "http://127.0.0.1:5555"}, {"sec-fetch-site", "cross-site"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        reply r = post(c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        // Every refusal, 403 or 400, is sent as JSON.
        EXPECT_EQ(r.content_type, "application/json");
    }
    // After all the refused posts the device is still pending and no stop was carried out.
    EXPECT_EQ(registry.standing("192.168.1.23"), device_standing::pending);
    EXPECT_TRUE(registry.devices().approved.empty());
    EXPECT_EQ(stops, 0);
}

TEST_F(devices_page_test, stop_says_the_host_has_stopped_and_stops_it_once_that_reply_is_done_with) {
    // The stop button is on the page itself.
    EXPECT_NE(serve(make("GET", "127.0.0.1", {})).body.find("value=\"stop\""), std::string::npos);

    reply stopped = post("secret=" + SECRET + "&action=stop");
    EXPECT_EQ(stopped.status, 200);
    // The stop reply is a stream of parts; the host is stopped only once the stream is destroyed.
    ASSERT_TRUE(stopped.stream);
    stream_part part;
    // next fills part and returns true while a part remains.
    ASSERT_TRUE(stopped.stream->next(part, [] { return false; }));
    EXPECT_NE(part->find("The host has stopped."), std::string::npos);
    EXPECT_EQ(stops, 0) << "stopped before the page went out";
    EXPECT_FALSE(stopped.stream->next(part, [] { return false; }));
    EXPECT_EQ(stops, 0) << "stopped before the reply was done with";
    // Destroying the stream, after the last part, is what stops the host.
    stopped.stream.reset();
    EXPECT_EQ(stops, 1);

    // A client that leaves before the page is delivered stops the host too.
    reply left = post("secret=" + SECRET + "&action=stop");
    ASSERT_TRUE(left.stream);
    // Stopping the stream early, as when the client leaves, still stops the host on destruction:
    // the count reaches two.
    left.stream->stop();
    left.stream.reset();
    EXPECT_EQ(stops, 2);

    // Without a way to stop, the action is refused.
    request r = make("POST", "127.0.0.1", {{"origin", "http://127.0.0.1:5555"}}, "secret=" + SECRET + "&action=stop");
    // Called without options there is no stop callback, so stop answers 400 instead of claiming
    // the host stopped.
    EXPECT_EQ(devices(r, registry).status, 400);
}

TEST(devices_page_details, say_what_each_waiting_device_is_and_did) {
    auto now = std::chrono::steady_clock::now();
    // The clock returns now by reference, so the test moves time between asks; no own addresses
    // are reported.
    device_registry registry{[] {}, [&now] { return now; }, [] { return std::vector<std::string>{}; }, SECRET};
    const std::string script_agent = "<script>alert(1)</script> \"Tool\"/1.0";
    // The extra arguments give what the device did and its user agent; the agent holds HTML to
    // check that it is escaped.
    registry.allows_control("192.168.1.23", asked_by::connection, device_action::typed, script_agent);
    // The same device asks again 150 s later sending a file; with 5 s more before rendering, its
    // first ask is 155 s old, shown as 3 min rather than cut down to 2, and its last ask 5 s old.
    now += std::chrono::seconds(150);
    registry.allows_control("192.168.1.23", asked_by::connection, device_action::sent_file, script_agent);
    registry.allows_control("192.168.1.24", asked_by::datagram);
    registry.allows_control("192.168.1.25", asked_by::connection, device_action::opened_page,
                            "Mozilla/5.0 (Linux; Android 14; SM-X200) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/120.0.0.0 Safari/537.36");
    now += std::chrono::seconds(5);
    // The page is built straight from the lists and the secret, without a request or gate.
    const std::string html = devices_page_html(registry.devices(), SECRET);
    // A card runs from "Allow <address> " to the next closing form tag; the trailing space keeps
    // one address from matching a longer one that starts with it.
    auto card = [&html](const std::string& address) {
        std::size_t at = html.find("Allow " + address + " ");
        return at == std::string::npos ? std::string() : html.substr(at, html.find("</form>", at) - at);
    };

    // Unknown software is shown as sent, escaped: the script is text.
    const std::string typed = card("192.168.1.23");
    // No raw script tag anywhere on the page: the agent appears only escaped.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(typed.find("&lt;script&gt;alert(1)&lt;/script&gt; &quot;Tool&quot;/1.0"), std::string::npos) << typed;
    EXPECT_NE(typed.find("It typed, sent a file."), std::string::npos) << typed;
    EXPECT_NE(typed.find("First asked 3 min ago, last asked 5 s ago."), std::string::npos) << typed;

    const std::string datagrams = card("192.168.1.24");
    EXPECT_NE(datagrams.find("only sent datagrams: its address is the only thing known, and it could be forged"),
              std::string::npos) << datagrams;
    // A datagram sender with no action given is shown as having moved the pointer.
    EXPECT_NE(datagrams.find("It moved the pointer."), std::string::npos) << datagrams;

    const std::string browser = card("192.168.1.25");
    EXPECT_NE(browser.find("It runs Chrome on Android."), std::string::npos) << browser;
    EXPECT_NE(browser.find("It asked to open a page."), std::string::npos) << browser;
}

// Known browsers and systems are named in plain words; an Android agent without a known browser
// becomes software on Android; plain tool agents and empty text give no description.
TEST(devices_page_details, names_known_browsers_and_systems_in_plain_words) {
    const std::pair<const char*, const char*> cases[] = {
        {"Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
         "Mobile/15E148 Safari/604.1",
         "Safari on an iPad"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0 "
         "Mobile/15E148 Safari/604.1",
         "Chrome on an iPhone"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36 Edg/120.0.0.0",
         "Edge on Windows"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
         "Safari/605.1.15",
         "Safari on a Mac"},
        {"Dalvik/2.1.0 (Linux; U; Android 13; SM-T220 Build/TP1A)", "software on Android"},
        {"okhttp/4.12.0", ""},
        {"curl/8.5.0", ""},
        {"", ""},
    };
    for (const auto& [agent, words] : cases) EXPECT_EQ(describe_user_agent(agent), words) << agent;
}

TEST(devices_page_language, follows_accept_language_among_english_and_german) {
    // Only English and German are offered, weighted by q: a higher weight wins, other languages
    // are skipped, q=0 excludes a language, and region, case and spaces are ignored. Each case
    // with no usable German falls back to English.
    const std::pair<const char*, page_language> cases[] = {
        {"", page_language::en},
        {"de", page_language::de},
        {"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7", page_language::de},
        {"en-GB,en;q=0.9,de;q=0.8", page_language::en},
        {"fr-FR,fr;q=0.9,de;q=0.5,en;q=0.4", page_language::de},
        {"fr-FR,fr;q=0.9", page_language::en},
        {"en;q=0.2, DE-AT ;q=0.8", page_language::de},
        {"de;q=0, en;q=0.1", page_language::en},
        {"*", page_language::en},
    };
    for (const auto& [header, language] : cases) EXPECT_EQ(choose_language(header), language) << header;
}

TEST_F(devices_page_test, speaks_german_to_a_german_browser_and_english_to_others) {
    registry.allows_control("192.168.1.23", asked_by::connection, device_action::typed, "okhttp/4.12");
    // German has the higher weight in this header, so the whole page is in German and contains
    // none of the English text.
    const std::string german =
        serve(make("GET", "127.0.0.1", {{"accept-language", "de-DE,de;q=0.9,en;q=0.5"}})).body;
    EXPECT_NE(german.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(german.find("Darf 192.168.1.23 diesen Computer steuern?"), std::string::npos);
    EXPECT_NE(german.find("Es hat getippt."), std::string::npos);
    EXPECT_NE(german.find(">Erlauben</button>"), std::string::npos);
    EXPECT_NE(german.find(">Host beenden</button>"), std::string::npos);
    EXPECT_EQ(german.find("control this computer"), std::string::npos);
    // French is not offered, so the next choice, English, is used.
    const std::string english = serve(make("GET", "127.0.0.1", {{"accept-language", "fr,en;q=0.5"}})).body;
    EXPECT_NE(english.find("Allow 192.168.1.23 to control this computer?"), std::string::npos);
    EXPECT_NE(english.find(">Stop the host</button>"), std::string::npos);
    // Large type and buttons a finger hits, on a page that refreshes itself.
    EXPECT_NE(english.find("font-size:1.8em"), std::string::npos);
    EXPECT_NE(english.find("min-height:3em"), std::string::npos);
    EXPECT_NE(english.find("<meta http-equiv=\"refresh\" content=\"2\">"), std::string::npos);

    // The stop page follows the posting browser's language too.
    reply stopped = serve(make("POST", "127.0.0.1", {{"origin", "http://127.0.0.1:5555"}, {"accept-language", "de"}},
                               "secret=" + SECRET + "&action=stop"));
    ASSERT_TRUE(stopped.stream);
    stream_part part;
    ASSERT_TRUE(stopped.stream->next(part, [] { return false; }));
    EXPECT_NE(part->find("Der Host ist beendet."), std::string::npos);
}

TEST(form_body, decodes_fields) {
    // Plus becomes a space and percent escapes are decoded in either case; a name without = is
    // kept with an empty value, the first of repeated names wins, and broken escapes stay as
    // written.
    auto fields = parse_form_body("a=1&b=two+words&c=%41%2b%3D&d&e=&a=again&=x&f=%zz%4");
    EXPECT_EQ(fields["a"], "1");
    EXPECT_EQ(fields["b"], "two words");
    EXPECT_EQ(fields["c"], "A+=");
    EXPECT_EQ(fields.count("d"), 1u);
    EXPECT_EQ(fields["e"], "");
    EXPECT_EQ(fields["f"], "%zz%4");
    EXPECT_TRUE(parse_form_body("").empty());
}

} // namespace
} // namespace quillmere
