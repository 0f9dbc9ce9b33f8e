// The devices page, "/devices": where the teacher, at the host, allows or
// denies the devices that asked for control, and removes approved ones. It is
// served to the host itself only; every other device gets 404.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "host/device_approval.h"
#include "host/device_names.h"
#include "platform/http.h"

namespace quillmere {

// The languages the devices page speaks; all its texts are in one table.
enum class page_language { en, de };

// The language for an Accept-Language header's value: the one the page
// speaks with the highest weight there (the first of equals); English when
// the header names none of them.
page_language choose_language(std::string_view accept_language);

// A User-Agent in plain words ("Chrome on Android") when its browser or its
// system is one the page knows; otherwise "" (the page then shows it as sent).
std::string describe_user_agent(std::string_view user_agent, page_language language = page_language::en);

// The streams watching the board now, by client address.
using viewer_counts = std::map<std::string, std::size_t>;

// The page for `lists`, in `language`: a form per device whose hidden field carries
// `secret`; it reloads itself every 2 seconds. `names` gives the network names
// of addresses known so far ("" for none); `viewers` are shown grouped by address.
std::string devices_page_html(const device_lists& lists, const std::string& secret,
                              const std::function<std::string(const std::string&)>& names = {},
                              const viewer_counts& viewers = {}, page_language language = page_language::en);

// The fields of an application/x-www-form-urlencoded body ("+" is a space,
// "%XX" a byte). A name given twice keeps its first value.
std::map<std::string, std::string> parse_form_body(std::string_view body);

// Gate of "/devices": 404 for any client that is not the host itself; 403
// (status reply "error") for a request that fails the browser-borne checks,
// and for a POST whose Origin is absent or not the host's own.
gate devices_gate(device_registry& registry, host_identity host);

// The longest form body a POST to "/devices" may bring: its three fields
// (a 64-digit secret, an address, an action) take under 150 bytes.
inline constexpr std::size_t DEVICES_FORM_LIMIT = 1 << 10;

// What the page uses of the rest of the host; each may be left out.
struct devices_page_services {
    std::function<void()> stop_host;
    device_names* names = nullptr;             // names the addresses on the page
    std::function<viewer_counts()> viewers;    // who watches the board now
};

// Handler of "/devices" (after devices_gate). GET: the page, never cached,
// never shown inside another page's frame. POST: the form fields "secret",
// "action" ("allow", "deny" or "remove") and "address"; a wrong secret gives
// 403, a malformed form 400 (status reply "error"); done, a 303 back to
// "/devices". The action "stop" (no address) answers a page that says the
// host has stopped and calls `services.stop_host` once that page has been
// delivered or its client has gone; without it the action is refused with 400.
reply devices(request& r, device_registry& registry, const devices_page_services& services = {});

} // namespace quillmere
