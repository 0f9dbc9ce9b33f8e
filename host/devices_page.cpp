/*
 * Builds the devices page's HTML and answers its form posts. devices_page_html assembles the page
 * from the registry's lists, the optional name lookup and the viewer counts. It escapes each
 * address, name and secret with escape_html and takes its texts from the two-language table
 * through say. devices_gate runs first and lets through only the host's own browser. devices then
 * either serves the page or parses the urlencoded body, checks the secret, and applies allow, deny
 * or remove before redirecting back. The stop action instead streams a closing page whose source
 * calls the stop callback when it is stopped or destroyed.
 */
#include "host/devices_page.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <utility>

namespace quillmere {
namespace {

// Replaces the five characters that could close an attribute value or open markup. The result is
// usable as element text and inside double- or single-quoted attributes. Every other byte,
// including UTF-8 sequences, passes through unchanged.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Accepts either case of hex letter. It returns -1, not 0, for a non-hex character, so callers can
// tell it apart from the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '+' becomes a space, and a '%' followed by two hex digits becomes that byte. A '%' without two
// hex digits after it is kept as it stands; e.g. "a%2Bb%zz" gives "a+b%zz".
std::string decode_form_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// One form: the device's address, the secret, and a button per action.
std::string device_form(const std::string& address, const std::string& secret,
                        std::initializer_list<std::pair<const char*, std::string>> buttons) {
    // The secret and the address are escaped because they land in attribute values. The action and
    // the label are inserted as they are, so callers must pass HTML-safe literals or table texts.
    std::string html = "<form method=\"post\" action=\"/devices\">"
                       "<input type=\"hidden\" name=\"secret\" value=\"" + escape_html(secret) + "\">"
                       "<input type=\"hidden\" name=\"address\" value=\"" + escape_html(address) + "\">";
    for (const auto& [action, label] : buttons)
        html += std::string("<button type=\"submit\" name=\"action\" value=\"") + action + "\" class=\"" + action +
                "\">" + label + "</button>";
    return html + "</form>";
}

// Every refusal goes through status_reply with false, so refusals differ only in their status.
reply refused(int status) { return status_reply(false, status); }

// Every text of the devices page and the page after a stop, in each
// language the page speaks; "{}" stands for what is filled in.
struct text {
    const char* en;
    const char* de;
};
namespace words {
constexpr text title{"Devices", "Geräte"};
constexpr text asking{"Asking for control", "Fragen nach der Steuerung"};
constexpr text none_asking{"No device is asking.", "Kein Gerät fragt."};
constexpr text allow_question{"Allow {} to control this computer?", "Darf {} diesen Computer steuern?"};
constexpr text name_on_network{"Its name on the network: {}", "Sein Name im Netz: {}"};
constexpr text datagrams_only{"It only sent datagrams: its address is the only thing known, and it could be forged.",
                              "Es hat nur Datagramme gesendet: Bekannt ist nur seine Adresse, und die kann gefälscht "
                              "sein."};
constexpr text no_agent{"It did not say what software it runs.", "Es hat nicht gesagt, welche Software es verwendet."};
constexpr text agent_as_sent{"It says it runs: {}", "Es gibt an: {}"};
constexpr text agent_known{"It runs {}.", "Es verwendet {}."};
constexpr text moved_pointer{"moved the pointer", "hat den Zeiger bewegt"};
constexpr text typed{"typed", "hat getippt"};
constexpr text sent_file{"sent a file", "hat eine Datei gesendet"};
constexpr text opened_page{"asked to open a page", "wollte eine Seite öffnen"};
constexpr text it_did{"It {}.", "Es {}."};
constexpr text asked_when{"First asked {}, last asked {}.", "Zuerst gefragt {}, zuletzt gefragt {}."};
constexpr text seconds_ago{"{} s ago", "vor {} s"};
constexpr text minutes_ago{"{} min ago", "vor {} min"};
constexpr text hours_ago{"{} h ago", "vor {} h"};
constexpr text allow{"Allow", "Erlauben"};
constexpr text deny{"Deny", "Ablehnen"};
constexpr text remove{"Remove", "Entfernen"};
constexpr text allowed{"Allowed", "Erlaubt"};
constexpr text none_allowed{"No device is allowed.", "Kein Gerät ist erlaubt."};
constexpr text may_control{"{} may control this computer.", "{} darf diesen Computer steuern."};
constexpr text denied{"Denied", "Abgelehnt"};
constexpr text is_denied{"{} is denied.", "{} ist abgelehnt."};
constexpr text watching{"Watching the board", "Zuschauer"};
constexpr text nobody_watches{"Nobody watches the board now.", "Gerade schaut niemand zu."};
constexpr text one_watches{"1 viewer watches the board now.", "1 Zuschauer schaut gerade zu."};
constexpr text many_watch{"{} viewers watch the board now.", "{} Zuschauer schauen gerade zu."};
constexpr text the_host{"The host", "Der Host"};
constexpr text stop_host{"Stop the host", "Host beenden"};
constexpr text stopped_title{"Host stopped", "Host beendet"};
constexpr text has_stopped{"The host has stopped.", "Der Host ist beendet."};
constexpr text stopped_note{"Devices can no longer control this computer or watch the board. Start the host again to "
                            "use it.",
                            "Geräte können diesen Computer nicht mehr steuern und die Tafel nicht mehr zeigen. Starten "
                            "Sie den Host neu, um ihn wieder zu nutzen."};
constexpr text software_on{"software on {}", "Software auf {}"};
constexpr text browser_on{"{} on {}", "{} auf {}"};
constexpr text an_ipad{"an iPad", "einem iPad"};
constexpr text an_iphone{"an iPhone", "einem iPhone"};
constexpr text a_mac{"a Mac", "einem Mac"};
} // namespace words

// Only page_language::de gets the German text; any other value gets the English one.
std::string say(page_language language, const text& t) { return language == page_language::de ? t.de : t.en; }

// `t` with each "{}" replaced by the next of `parts` (already HTML where the page needs it).
std::string say(page_language language, const text& t, std::initializer_list<std::string> parts) {
    std::string pattern = say(language, t);
    std::string out;
    auto part = parts.begin();
    // Each "{}" takes the next part in order. Once the parts run out, any further "{}" is copied
    // literally, and parts left over are ignored. E.g. "{} on {}" with {"Chrome", "Android"} gives
    // "Chrome on Android".
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "{}") == 0 && part != parts.end()) {
            out += *part++;
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

// "12 s ago", "3 min ago", "2 h ago": how long ago, as a teacher reads it at a glance.
std::string ago(std::chrono::steady_clock::duration d, page_language language) {
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A negative duration is shown as "0 s ago".
    if (seconds < 0) seconds = 0;
    if (seconds < 90) return say(language, words::seconds_ago, {std::to_string(seconds)});
    // Rounds to the nearest unit. 150 s gives (150+30)/60 = 3 min, and 5399 s gives 90 min. From
    // 5400 s on hours are used: (5400+1800)/3600 = 2 h.
    if (seconds < 90 * 60) return say(language, words::minutes_ago, {std::to_string((seconds + 30) / 60)});
    return say(language, words::hours_ago, {std::to_string((seconds + 1800) / 3600)});
}

// What is known of a waiting device, as lines of the page.
std::string device_details_html(const pending_details& d, page_language language) {
    std::string html;
    // The first line says what is known of the sender. A datagram-only device always gets the
    // warning, whatever else is recorded. Otherwise the User-Agent is described in plain words, or
    // quoted as sent inside <code> when describe_user_agent recognises neither browser nor system.
    if (!d.by_connection) {
        html += "<p class=\"warning\">" + say(language, words::datagrams_only) + "</p>";
    } else if (d.user_agent.empty()) {
        html += "<p>" + say(language, words::no_agent) + "</p>";
    } else {
        std::string plain = describe_user_agent(d.user_agent, language);
        html += "<p>" +
                (plain.empty() ? say(language, words::agent_as_sent, {"<code>" + escape_html(d.user_agent) + "</code>"})
                               : say(language, words::agent_known, {escape_html(plain)})) +
                "</p>";
    }
    std::string asked;
    // Each action is tested as a bit of d.actions, and this fixed order sets the order of the
    // list. E.g. the pointer and file bits give "It moved the pointer, sent a file."
    const std::pair<device_action, const text*> actions[] = {{device_action::moved_pointer, &words::moved_pointer},
                                                             {device_action::typed, &words::typed},
                                                             {device_action::sent_file, &words::sent_file},
                                                             {device_action::opened_page, &words::opened_page}};
    for (const auto& [action, t] : actions) {
        if ((d.actions & static_cast<unsigned>(action)) == 0) continue;
        if (!asked.empty()) asked += ", ";
        asked += say(language, *t);
    }
    // The line is left out when no listed bit is set.
    if (!asked.empty()) html += "<p>" + say(language, words::it_did, {asked}) + "</p>";
    html += "<p>" + say(language, words::asked_when, {ago(d.since_first, language), ago(d.since_last, language)}) +
            "</p>";
    return html;
}

// The page that tells the teacher the host has stopped; once the reply is
// done with (its last byte handed to the connection, or its client gone), the
// host is asked to stop.
class stop_after_reply : public stream_source {
public:
    stop_after_reply(std::string page, std::function<void()> stop_host)
        : page_(std::make_shared<const std::string>(std::move(page))), stop_host_(std::move(stop_host)) {}
    // Destruction also calls stop, so the host is asked to stop even when the connection drops the
    // source without calling stop itself.
    ~stop_after_reply() override { stop(); }
    // The first call hands out the whole page as one part; every later call reports the end. The
    // second argument is not used.
    bool next(stream_part& part, const std::function<bool()>&) override {
        if (given_) return false;
        given_ = true;
        part = page_;
        return true;
    }
    void stop() override {
        // std::exchange empties stop_host_ before the old callback runs. However often stop is
        // called, from the stream or from the destructor, the host is asked to stop at most once.
        if (stop_host_) std::exchange(stop_host_, {})();
    }

private:
    stream_part page_;
    std::function<void()> stop_host_;
    bool given_ = false;
};

// Unlike the devices page, it has no refresh and no form, and its only content is table text.
std::string stopped_page_html(page_language language) {
    return std::string("<!DOCTYPE html>\n<html lang=\"") + (language == page_language::de ? "de" : "en") +
           "\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" + say(language, words::stopped_title) +
           "</title>\n<style>body{font-family:sans-serif;margin:1em;font-size:2em}</style>\n"
           "</head>\n<body>\n<h1>" + say(language, words::has_stopped) + "</h1>\n<p>" +
           say(language, words::stopped_note) + "</p>\n</body>\n</html>\n";
}

} // namespace

page_language choose_language(std::string_view accept_language) {
    // The first listed language the page speaks, by weight ("q"), then order.
    page_language best = page_language::en;
    double best_weight = 0;
    while (!accept_language.empty()) {
        // Each comma-separated item is a language tag, optionally followed by parameters after
        // ';'.
        std::size_t comma = accept_language.find(',');
        std::string_view item = accept_language.substr(0, comma);
        accept_language = comma == std::string_view::npos ? std::string_view{} : accept_language.substr(comma + 1);
        std::size_t semi = item.find(';');
        std::string_view tag = item.substr(0, semi);
        while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
        while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
        // Only the primary subtag counts, lowercased, so "de-AT" and "DE" both count as German.
        std::string primary;
        for (char c : tag.substr(0, tag.find('-'))) primary.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        double weight = 1;
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            std::size_t q = params.find("q=");
            if (q != std::string_view::npos) {
                // A q= value that does not begin with 0 or 1 gives weight 0. A weight of 0 never
                // beats best_weight, so that tag never wins.
                weight = 0;
                std::string_view number = params.substr(q + 2);
                // "0", "0.8", "1", "1.000": at most three decimals.
                if (!number.empty() && (number[0] == '0' || number[0] == '1')) {
                    weight = number[0] - '0';
                    double step = 0.1;
                    // Reads up to three digits after "0." or "1." and stops at the first
                    // non-digit. E.g. "0.85" gives 0 + 8×0.1 + 5×0.01 = 0.85. A bare "1" gives
                    // weight 1.
                    for (std::size_t i = 2; i < number.size() && i < 5 && number[1] == '.' &&
                                            number[i] >= '0' && number[i] <= '9';
                         ++i, step /= 10)
                        weight += (number[i] - '0') * step;
                }
            }
        }
        page_language candidate;
        if (primary == "en")
            candidate = page_language::en;
        else if (primary == "de")
            candidate = page_language::de;
        else
            continue;
        // The comparison is strictly greater, so among equal weights the earlier tag stays. E.g.
        // "en;q=0.8,de;q=0.8" gives English, and "fr,de;q=0.9,en;q=0.9" gives German because fr is
        // skipped.
        if (weight > best_weight) {
            best = candidate;
            best_weight = weight;
        }
    }
    return best;
}

std::string describe_user_agent(std::string_view ua, page_language language) {
    // Plain substring tests over the whole header, with no parsing of its tokens.
    auto has = [ua](std::string_view part) { return ua.find(part) != std::string_view::npos; };
    // Order matters: most browsers name the engines they resemble too.
    std::string browser = has("Edg/") || has("EdgA/") || has("EdgiOS/") ? "Edge"
                          : has("OPR/")                                  ? "Opera"
                          : has("SamsungBrowser/")                       ? "Samsung Internet"
                          : has("Firefox/") || has("FxiOS/")             ? "Firefox"
                          : has("Chrome/") || has("CriOS/")              ? "Chrome"
                          : has("Safari/") && has("Version/")            ? "Safari"
                                                                         : "";
    // iPad and iPhone come before the Mac test because their User-Agents say "like Mac OS X", and
    // Android and CrOS come before Linux because they also name Linux. The Apple device names come
    // from the table so that the German ones read right after "auf".
    std::string system = has("iPad")                         ? say(language, words::an_ipad)
                         : has("iPhone")                     ? say(language, words::an_iphone)
                         : has("Android")                    ? "Android"
                         : has("CrOS")                       ? "ChromeOS"
                         : has("Windows")                    ? "Windows"
                         : has("Macintosh") || has("Mac OS") ? say(language, words::a_mac)
                         : has("Linux")                      ? "Linux"
                                                             : "";
    // E.g. Chrome with Android gives "Chrome on Android", and a system alone gives "software on
    // Android". Neither gives "", and the caller then quotes the raw header.
    if (!browser.empty() && !system.empty()) return say(language, words::browser_on, {browser, system});
    if (!browser.empty()) return browser;
    if (!system.empty()) return say(language, words::software_on, {system});
    return "";
}

std::string devices_page_html(const device_lists& lists, const std::string& secret,
                              const std::function<std::string(const std::string&)>& names,
                              const viewer_counts& viewers, page_language language) {
    const page_language l = language;
    // Gives one paragraph with the escaped network name, or nothing when names is empty or has no
    // name yet. device_names answers "" while its lookup runs, so a name shows up on a later
    // refresh.
    auto name_line = [&names, l](const std::string& address) {
        std::string name = names ? names(address) : std::string();
        return name.empty() ? std::string()
                            : "<p class=\"name\">" + say(l, words::name_on_network, {escape_html(name)}) + "</p>";
    };
    // The refresh meta tag reloads the page every 2 seconds. That reload brings in new requests
    // and the names found since the last load.
    std::string html =
        std::string("<!DOCTYPE html>\n<html lang=\"") + (l == page_language::de ? "de" : "en") +
        "\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"2\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>" + say(l, words::title) + "</title>\n<style>\n"
        // Readable from the back of a room when projected; buttons a finger hits.
        "body{font-family:sans-serif;margin:1em 2em;font-size:1.8em;line-height:1.35;background:#f4f4f4;color:#111}\n"
        "h1{font-size:2em;margin:.3em 0}h2{font-size:1.4em;margin:1em 0 .3em}\n"
        ".device{background:#fff;border-radius:12px;padding:1em;margin:1em 0;box-shadow:0 1px 4px #0003}\n"
        ".device p{margin:0 0 .8em}\n"
        "button{font-size:1.3em;min-width:8em;min-height:3em;margin:.3em .6em .3em 0;border:0;"
        "border-radius:10px;color:#fff;cursor:pointer;touch-action:manipulation}\n"
        "button.allow{background:#1a7f37}button.deny{background:#b42318}button.remove{background:#555}"
        "button.stop{background:#7a1f00}.warning{color:#b42318;font-weight:bold}\n"
        "</style>\n</head>\n<body>\n<h1>" + say(l, words::title) + "</h1>\n";

    html += "<h2>" + say(l, words::asking) + "</h2>\n";
    if (lists.pending.empty()) html += "<p>" + say(l, words::none_asking) + "</p>\n";
    // The newest request first: it is the one the teacher has just seen. The
    // devices that asked over a connection come before those seen only by
    // datagram (the lists give them last).
    for (auto it = lists.pending.rbegin(); it != lists.pending.rend(); ++it) {
        // Details are optional. A pending address without an entry shows only its question, its
        // name line and its buttons.
        auto details = lists.details.find(*it);
        html += "<div class=\"device pending\"><p>" + say(l, words::allow_question, {escape_html(*it)}) + "</p>" +
                name_line(*it) +
                (details == lists.details.end() ? std::string() : device_details_html(details->second, l)) +
                device_form(*it, secret, {{"allow", say(l, words::allow)}, {"deny", say(l, words::deny)}}) +
                "</div>\n";
    }

    html += "<h2>" + say(l, words::allowed) + "</h2>\n";
    if (lists.approved.empty()) html += "<p>" + say(l, words::none_allowed) + "</p>\n";
    for (const std::string& address : lists.approved) {
        html += "<div class=\"device approved\"><p>" + say(l, words::may_control, {escape_html(address)}) + "</p>" +
                name_line(address) + device_form(address, secret, {{"remove", say(l, words::remove)}}) + "</div>\n";
    }

    // The Denied heading appears only when a device is denied. Asking and Allowed always appear,
    // with a "none" line when they are empty.
    if (!lists.denied.empty()) {
        html += "<h2>" + say(l, words::denied) + "</h2>\n";
        for (const std::string& address : lists.denied) {
            html += "<div class=\"device denied\"><p>" + say(l, words::is_denied, {escape_html(address)}) + "</p>" +
                    name_line(address) + device_form(address, secret, {{"remove", say(l, words::remove)}}) +
                    "</div>\n";
        }
    }
    std::size_t watching = 0;
    // The count sums streams, not addresses. E.g. {a: 2, b: 1} shows "3 viewers watch the board
    // now".
    for (const auto& [address, streams] : viewers) watching += streams;
    html += "<h2>" + say(l, words::watching) + "</h2>\n<p class=\"viewers\">" +
            (watching == 0   ? say(l, words::nobody_watches)
             : watching == 1 ? say(l, words::one_watches)
                             : say(l, words::many_watch, {std::to_string(watching)})) +
            "</p>\n";
    if (!viewers.empty()) {
        html += "<ul class=\"viewers\">";
        for (const auto& [address, streams] : viewers) {
            // names is called for each viewer address too, so a viewer's address also gets a
            // lookup started.
            std::string name = names ? names(address) : std::string();
            html += "<li>" + escape_html(address) + (name.empty() ? "" : " (" + escape_html(name) + ")") + ": " +
                    std::to_string(streams) + "</li>";
        }
        html += "</ul>\n";
    }
    // The stop form carries only the secret and the action. devices handles "stop" before it looks
    // for an address field.
    html += "<h2>" + say(l, words::the_host) + "</h2>\n<form method=\"post\" action=\"/devices\">"
            "<input type=\"hidden\" name=\"secret\" value=\"" + escape_html(secret) + "\">"
            "<button type=\"submit\" name=\"action\" value=\"stop\" class=\"stop\">" + say(l, words::stop_host) +
            "</button></form>\n";
    html += "</body>\n</html>\n";
    return html;
}

std::map<std::string, std::string> parse_form_body(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string name = decode_form_text(pair.substr(0, eq));
        // A pair without '=' gives a field with an empty value. Name and value are decoded
        // separately, so an encoded '=' or '&' stays inside the value.
        std::string value = eq == std::string_view::npos ? std::string{} : decode_form_text(pair.substr(eq + 1));
        // emplace does nothing when the key is already present; e.g. "action=allow&action=deny"
        // gives allow.
        fields.emplace(std::move(name), std::move(value));
    }
    return fields;
}

gate devices_gate(device_registry& registry, host_identity host) {
    // The closure holds registry by reference, so the registry must outlive the gate; host is
    // moved into the closure.
    return [&registry, host = std::move(host)](const request& r) -> std::optional<reply> {
        // Any client other than the host gets a reply with only status 404 set, before any browser
        // check runs.
        if (!registry.is_host(r.client_address)) {
            reply not_found;
            not_found.status = 404;
            return not_found;
        }
        if (!passes_browser_checks(r, host)) return refused(403);
        // An action must come from a page of this host: a form posted by a
        // browser always carries its Origin.
        if (r.method == "POST" && !r.header("origin")) return refused(403);
        // nullopt lets the request through to devices.
        return std::nullopt;
    };
}

reply devices(request& r, device_registry& registry, const devices_page_services& services) {
    const std::function<void()>& stop_host = services.stop_host;
    // Any method other than POST is served the page.
    if (r.method != "POST") {
        std::function<std::string(const std::string&)> name_of;
        // Without a names service the lookup function stays empty and the page shows no names.
        // With one, the lambda keeps the raw pointer, which is used only while this page is built.
        if (device_names* names = services.names)
            name_of = [names](const std::string& address) { return names->name_of(address); };
        reply page = page_reply(devices_page_html(registry.devices(), registry.secret(), name_of,
                                                  services.viewers ? services.viewers() : viewer_counts{},
                                                  choose_language(r.header("accept-language").value_or(""))));
        // no-store keeps the page, and the secret in its forms, out of caches. The other two
        // headers forbid showing it inside any frame.
        page.headers.emplace_back("Cache-Control", "no-store");
        page.headers.emplace_back("X-Frame-Options", "DENY");
        page.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
        return page;
    }
    // A body that failed to arrive is refused before any parsing.
    if (r.body_failed) return refused(400);
    std::map<std::string, std::string> fields = parse_form_body(r.body);
    auto secret = fields.find("secret");
    // The secret is checked before any action, stop included, so a post without the right secret
    // changes nothing.
    if (secret == fields.end() || !registry.secret_matches(secret->second)) return refused(403);
    auto action = fields.find("action");
    if (action != fields.end() && action->second == "stop") {
        // Without a stop callback there is nothing to stop, so the action counts as a bad request.
        if (!stop_host) return refused(400);
        // The callback is copied into the stream source, which calls it once, when the source is
        // stopped or destroyed.
        reply stopped = stream_reply("text/html; charset=utf-8",
                                     std::make_unique<stop_after_reply>(
                                         stopped_page_html(choose_language(r.header("accept-language").value_or(""))),
                                         stop_host));
        stopped.headers.emplace_back("Cache-Control", "no-store");
        return stopped;
    }
    auto address = fields.find("address");
    // Both fields must be present. A missing action also ends here, since the stop check above
    // matched only an action that exists.
    if (action == fields.end() || address == fields.end()) return refused(400);
    bool done = false;
    if (action->second == "allow")
        done = registry.allow(address->second);
    else if (action->second == "deny")
        done = registry.deny(address->second);
    else if (action->second == "remove")
        done = registry.remove(address->second);
    // An unknown action leaves done false, and so does a registry call that returns false; both
    // give 400.
    if (!done) return refused(400);
    reply back;
    // A 303 makes the browser fetch /devices with GET, so reloading shows the page instead of
    // posting the form again.
    back.status = 303;
    back.headers.emplace_back("Location", "/devices");
    return back;
}

} // namespace quillmere
