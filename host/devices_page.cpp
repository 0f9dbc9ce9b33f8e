#include "host/devices_page.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <utility>

namespace quillmere {
namespace {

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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
                        std::initializer_list<std::pair<const char*, const char*>> buttons) {
    std::string html = "<form method=\"post\" action=\"/devices\">"
                       "<input type=\"hidden\" name=\"secret\" value=\"" + escape_html(secret) + "\">"
                       "<input type=\"hidden\" name=\"address\" value=\"" + escape_html(address) + "\">";
    for (const auto& [action, label] : buttons)
        html += std::string("<button type=\"submit\" name=\"action\" value=\"") + action + "\" class=\"" + action +
                "\">" + label + "</button>";
    return html + "</form>";
}

reply refused(int status) { return status_reply(false, status); }

// "12 s", "3 min", "2 h": how long ago, as a teacher reads it at a glance.
std::string ago(std::chrono::steady_clock::duration d) {
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (seconds < 0) seconds = 0;
    if (seconds < 90) return std::to_string(seconds) + " s ago";
    if (seconds < 90 * 60) return std::to_string((seconds + 30) / 60) + " min ago";
    return std::to_string((seconds + 1800) / 3600) + " h ago";
}

// What is known of a waiting device, as lines of the page.
std::string device_details_html(const pending_details& d) {
    std::string html;
    if (!d.by_connection) {
        html += "<p class=\"warning\">It only sent datagrams: its address is the only thing known, and it could be "
                "forged.</p>";
    } else if (d.user_agent.empty()) {
        html += "<p>It did not say what software it runs.</p>";
    } else {
        std::string words = describe_user_agent(d.user_agent);
        html += words.empty() ? "<p>It says it runs: <code>" + escape_html(d.user_agent) + "</code></p>"
                              : "<p>It runs " + escape_html(words) + ".</p>";
    }
    std::string asked;
    const std::pair<device_action, const char*> words[] = {{device_action::moved_pointer, "moved the pointer"},
                                                           {device_action::typed, "typed"},
                                                           {device_action::sent_file, "sent a file"},
                                                           {device_action::opened_page, "asked to open a page"}};
    for (const auto& [action, text] : words) {
        if ((d.actions & static_cast<unsigned>(action)) == 0) continue;
        if (!asked.empty()) asked += ", ";
        asked += text;
    }
    if (!asked.empty()) html += "<p>It " + asked + ".</p>";
    html += "<p>First asked " + ago(d.since_first) + ", last asked " + ago(d.since_last) + ".</p>";
    return html;
}

// The page that tells the teacher the host has stopped; once the reply is
// done with (its last byte handed to the connection, or its client gone), the
// host is asked to stop.
class stop_after_reply : public stream_source {
public:
    stop_after_reply(std::string page, std::function<void()> stop_host)
        : page_(std::make_shared<const std::string>(std::move(page))), stop_host_(std::move(stop_host)) {}
    ~stop_after_reply() override { stop(); }
    bool next(stream_part& part, const std::function<bool()>&) override {
        if (given_) return false;
        given_ = true;
        part = page_;
        return true;
    }
    void stop() override {
        if (stop_host_) std::exchange(stop_host_, {})();
    }

private:
    stream_part page_;
    std::function<void()> stop_host_;
    bool given_ = false;
};

std::string stopped_page_html() {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Host stopped</title>\n<style>body{font-family:sans-serif;margin:2em;font-size:1.6em}</style>\n"
           "</head>\n<body>\n<h1>The host has stopped.</h1>\n"
           "<p>Devices can no longer control this computer or watch the board. Start the host again to use it.</p>\n"
           "</body>\n</html>\n";
}

} // namespace

std::string describe_user_agent(std::string_view ua) {
    auto has = [ua](std::string_view part) { return ua.find(part) != std::string_view::npos; };
    // Order matters: most browsers name the engines they resemble too.
    std::string browser = has("Edg/") || has("EdgA/") || has("EdgiOS/") ? "Edge"
                          : has("OPR/")                                  ? "Opera"
                          : has("SamsungBrowser/")                       ? "Samsung Internet"
                          : has("Firefox/") || has("FxiOS/")             ? "Firefox"
                          : has("Chrome/") || has("CriOS/")              ? "Chrome"
                          : has("Safari/") && has("Version/")            ? "Safari"
                                                                         : "";
    std::string system = has("iPad")                         ? "an iPad"
                         : has("iPhone")                     ? "an iPhone"
                         : has("Android")                    ? "Android"
                         : has("CrOS")                       ? "ChromeOS"
                         : has("Windows")                    ? "Windows"
                         : has("Macintosh") || has("Mac OS") ? "a Mac"
                         : has("Linux")                      ? "Linux"
                                                             : "";
    if (!browser.empty() && !system.empty()) return browser + " on " + system;
    if (!browser.empty()) return browser;
    if (!system.empty()) return "software on " + system;
    return "";
}

std::string devices_page_html(const device_lists& lists, const std::string& secret,
                              const std::function<std::string(const std::string&)>& names,
                              const viewer_counts& viewers) {
    auto name_line = [&names](const std::string& address) {
        std::string name = names ? names(address) : std::string();
        return name.empty() ? std::string() : "<p class=\"name\">Its name on the network: " + escape_html(name) + "</p>";
    };
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"2\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Devices</title>\n<style>\n"
        "body{font-family:sans-serif;margin:2em;font-size:1.4em;background:#f4f4f4;color:#222}\n"
        ".device{background:#fff;border-radius:12px;padding:1em;margin:1em 0;box-shadow:0 1px 4px #0003}\n"
        ".device p{margin:0 0 .8em}\n"
        "button{font-size:1.3em;min-width:8em;min-height:3em;margin:.3em .6em .3em 0;border:0;"
        "border-radius:10px;color:#fff;cursor:pointer;touch-action:manipulation}\n"
        "button.allow{background:#1a7f37}button.deny{background:#b42318}button.remove{background:#555}"
        "button.stop{background:#7a1f00}.warning{color:#b42318;font-weight:bold}\n"
        "</style>\n</head>\n<body>\n<h1>Devices</h1>\n";

    html += "<h2>Asking for control</h2>\n";
    if (lists.pending.empty()) html += "<p>No device is asking.</p>\n";
    // The newest request first: it is the one the teacher has just seen. The
    // devices that asked over a connection come before those seen only by
    // datagram (the lists give them last).
    for (auto it = lists.pending.rbegin(); it != lists.pending.rend(); ++it) {
        auto details = lists.details.find(*it);
        html += "<div class=\"device pending\"><p>Allow " + escape_html(*it) + " to control this computer?</p>" +
                name_line(*it) + (details == lists.details.end() ? std::string() : device_details_html(details->second)) +
                device_form(*it, secret, {{"allow", "Allow"}, {"deny", "Deny"}}) + "</div>\n";
    }

    html += "<h2>Allowed</h2>\n";
    if (lists.approved.empty()) html += "<p>No device is allowed.</p>\n";
    for (const std::string& address : lists.approved) {
        html += "<div class=\"device approved\"><p>" + escape_html(address) + " may control this computer.</p>" + name_line(address) +
                device_form(address, secret, {{"remove", "Remove"}}) + "</div>\n";
    }

    if (!lists.denied.empty()) {
        html += "<h2>Denied</h2>\n";
        for (const std::string& address : lists.denied) {
            html += "<div class=\"device denied\"><p>" + escape_html(address) + " is denied.</p>" + name_line(address) +
                    device_form(address, secret, {{"remove", "Remove"}}) + "</div>\n";
        }
    }
    std::size_t watching = 0;
    for (const auto& [address, streams] : viewers) watching += streams;
    html += "<h2>Watching the board</h2>\n<p class=\"viewers\">" +
            (watching == 0   ? std::string("Nobody watches the board now.")
             : watching == 1 ? std::string("1 viewer watches the board now.")
                             : std::to_string(watching) + " viewers watch the board now.") +
            "</p>\n";
    if (!viewers.empty()) {
        html += "<ul class=\"viewers\">";
        for (const auto& [address, streams] : viewers) {
            std::string name = names ? names(address) : std::string();
            html += "<li>" + escape_html(address) + (name.empty() ? "" : " (" + escape_html(name) + ")") + ": " +
                    std::to_string(streams) + "</li>";
        }
        html += "</ul>\n";
    }
    html += "<h2>The host</h2>\n<form method=\"post\" action=\"/devices\">"
            "<input type=\"hidden\" name=\"secret\" value=\"" + escape_html(secret) + "\">"
            "<button type=\"submit\" name=\"action\" value=\"stop\" class=\"stop\">Stop the host</button></form>\n";
    html += "</body>\n</html>\n";
    return html;
}

std::map<std::string, std::string> parse_form_body(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string name = decode_form_text(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string{} : decode_form_text(pair.substr(eq + 1));
        fields.emplace(std::move(name), std::move(value));
    }
    return fields;
}

gate devices_gate(device_registry& registry, host_identity host) {
    return [&registry, host = std::move(host)](const request& r) -> std::optional<reply> {
        if (!registry.is_host(r.client_address)) {
            reply not_found;
            not_found.status = 404;
            return not_found;
        }
        if (!passes_browser_checks(r, host)) return refused(403);
        // An action must come from a page of this host: a form posted by a
        // browser always carries its Origin.
        if (r.method == "POST" && !r.header("origin")) return refused(403);
        return std::nullopt;
    };
}

reply devices(request& r, device_registry& registry, const devices_page_services& services) {
    const std::function<void()>& stop_host = services.stop_host;
    if (r.method != "POST") {
        std::function<std::string(const std::string&)> name_of;
        if (device_names* names = services.names)
            name_of = [names](const std::string& address) { return names->name_of(address); };
        reply page = page_reply(devices_page_html(registry.devices(), registry.secret(), name_of,
                                                  services.viewers ? services.viewers() : viewer_counts{}));
        page.headers.emplace_back("Cache-Control", "no-store");
        page.headers.emplace_back("X-Frame-Options", "DENY");
        page.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
        return page;
    }
    if (r.body_failed) return refused(400);
    std::map<std::string, std::string> fields = parse_form_body(r.body);
    auto secret = fields.find("secret");
    if (secret == fields.end() || !registry.secret_matches(secret->second)) return refused(403);
    auto action = fields.find("action");
    if (action != fields.end() && action->second == "stop") {
        if (!stop_host) return refused(400);
        reply stopped = stream_reply("text/html; charset=utf-8",
                                     std::make_unique<stop_after_reply>(stopped_page_html(), stop_host));
        stopped.headers.emplace_back("Cache-Control", "no-store");
        return stopped;
    }
    auto address = fields.find("address");
    if (action == fields.end() || address == fields.end()) return refused(400);
    bool done = false;
    if (action->second == "allow")
        done = registry.allow(address->second);
    else if (action->second == "deny")
        done = registry.deny(address->second);
    else if (action->second == "remove")
        done = registry.remove(address->second);
    if (!done) return refused(400);
    reply back;
    back.status = 303;
    back.headers.emplace_back("Location", "/devices");
    return back;
}

} // namespace quillmere
