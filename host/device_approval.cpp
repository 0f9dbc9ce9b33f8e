/*
 * Decides whether a device may use the board's control routes: a request first passes the
 * browser-borne header checks, then device_registry::allows_control looks up the source address.
 * Addresses the teacher has approved or denied are kept in decided_. Any other address is queued
 * in pending_ and prompts the teacher at a limited rate. The host's own addresses, from a cached
 * interface read, are refused and never queued. Two locks are used, mutex_ for the device lists
 * and own_mutex_ for the address cache, and no code path holds both at once.
 */
#include "host/device_approval.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/net.h"
#include "platform/system.h"

namespace quillmere {
namespace {

std::string lower_case(std::string_view text) {
    std::string result(text);
    // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return lower_case(a) == lower_case(b); }

// The host part of a Host header value: "name", "name:port", "[v6]" or "[v6]:port".
std::string_view host_of(std::string_view value) {
    // A bracketed IPv6 host keeps its brackets, so "[::1]:80" gives "[::1]"; with no closing
    // bracket the whole value comes back.
    if (!value.empty() && value.front() == '[') {
        std::size_t close = value.find(']');
        return close == std::string_view::npos ? value : value.substr(0, close + 1);
    }
    std::size_t colon = value.find(':');
    return colon == std::string_view::npos ? value : value.substr(0, colon);
}

bool is_ipv6_literal(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
    return is_ipv6_address(host.substr(1, host.size() - 2));
}

bool is_host_name(std::string_view name, const host_identity& host) {
    return equal_ignoring_case(name, "localhost") ||
           (!host.machine_name.empty() && equal_ignoring_case(name, host.machine_name));
}

} // namespace

bool same_text_in_constant_time(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever the content.
    std::size_t longest = std::max(a.size(), b.size());
    // The length flag is needed because the shorter text is padded with zero bytes: "ab" and
    // "ab\0" differ only in length. "ab" against "abc" starts at 1 and still runs all three
    // rounds.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < longest; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    // Read through a volatile so the loop above cannot be cut short.
    volatile unsigned result = difference;
    return result == 0;
}

std::string make_approval_secret() {
    unsigned char bytes[32];
    fill_random_bytes(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        // High nibble first, so the byte 0xa7 becomes "a7" and 32 bytes become 64 characters.
        secret.push_back(digits[b >> 4]);
        secret.push_back(digits[b & 0x0f]);
    }
    return secret;
}

bool is_ipv4_address(std::string_view text) { return parse_ipv4_address(text).has_value(); }

bool is_loopback_address(std::string_view address) {
    const auto parsed = parse_ipv4_address(address);
    return parsed && (*parsed >> 24) == 127;
}

std::string machine_name() { return host_name(); }

bool is_own_origin(std::string_view origin, const host_identity& host) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !equal_ignoring_case(origin.substr(0, scheme.size()), scheme)) return false;
    std::string_view rest = origin.substr(scheme.size());
    std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = rest.substr(0, colon);
    if (rest.substr(colon + 1) != std::to_string(host.port)) return false;
    if (is_host_name(name, host)) return true;
    // A bracketed IPv6 name such as "[::1]" reaches this line and is refused.
    if (!is_ipv4_address(name)) return false;
    std::string address(name);
    // is_host_address may be empty, and then only loopback addresses count.
    return is_loopback_address(address) || (host.is_host_address && host.is_host_address(address));
}

bool passes_browser_checks(const request& r, const host_identity& host) {
    if (auto origin = r.header("origin"); origin && !is_own_origin(*origin, host)) return false;
    if (auto site = r.header("sec-fetch-site")) {
        // "same-origin" and "none" pass, as does any other value.
        std::string value = lower_case(*site);
        // Another site, or another port or scheme of a site that shares this
        // one's name: either way a page that is not this host's.
        if (value == "cross-site" || value == "same-site") return false;
    }
    if (auto host_header = r.header("host")) {
        std::string_view name = host_of(*host_header);
        // An empty host, as in "Host: :8080", passes.
        if (!name.empty() && !is_ipv4_address(name) && !is_ipv6_literal(name) && !is_host_name(name, host))
            return false;
    }
    return true;
}

device_registry::device_registry(prompt ask_teacher, clock now, address_lister own_addresses, std::string secret)
    : ask_teacher_(std::move(ask_teacher)),
      now_(std::move(now)),
      own_addresses_(own_addresses ? std::move(own_addresses) : address_lister(local_ipv4_addresses)),
      secret_(std::move(secret)) {
    // A non-empty secret means secret_matches can never accept an empty candidate.
    if (secret_.empty()) throw std::invalid_argument("the approval secret is empty");
}

void device_registry::ask_teacher() const {
    // A prompt that cannot be shown changes nothing: the device stays refused.
    try {
        // Runs without mutex_, so a slow prompt holds up no other caller of the registry.
        if (ask_teacher_) ask_teacher_();
    } catch (...) {
    }
}

bool device_registry::is_host(const std::string& address) const {
    // Loopback and non-IPv4 text are settled without taking the lock or reading interfaces.
    if (is_loopback_address(address)) return true;
    if (!is_ipv4_address(address)) return false;
    std::lock_guard lock(own_mutex_);
    auto now = now_();
    // The list is read again once it is OWN_ADDRESSES_LIFETIME old. Callers arriving during a read
    // wait on own_mutex_ and then use the fresh list.
    if (!own_read_ || now - own_read_at_ >= OWN_ADDRESSES_LIFETIME) {
        own_ = own_addresses_();
        own_read_ = true;
        own_read_at_ = now;
    }
    return std::find(own_.begin(), own_.end(), address) != own_.end();
}

std::deque<device_registry::pending_device>::iterator device_registry::find_pending_locked(
    const std::string& address) {
    return std::find_if(pending_.begin(), pending_.end(),
                        [&](const pending_device& d) { return d.address == address; });
}

bool device_registry::take_prompt_locked() {
    auto now = now_();
    // The first call always prompts, because prompted_ starts false.
    if (prompted_ && now - last_prompt_ < PROMPT_INTERVAL) return false;
    prompted_ = true;
    last_prompt_ = now;
    // The page shows every pending device, so each of them has been shown.
    for (pending_device& d : pending_) d.shown = true;
    return true;
}

bool device_registry::expired(const pending_device& d, std::chrono::steady_clock::time_point now) const {
    // Only devices that asked over a connection expire. Datagram-only devices stay until they are
    // pushed out or decided.
    return d.by_connection && now - d.last_connection >= PENDING_CONNECTION_LIFETIME;
}

void device_registry::forget_quiet_locked(std::chrono::steady_clock::time_point now) {
    std::erase_if(pending_, [&](const pending_device& d) { return expired(d, now); });
}

void device_registry::make_room_locked(asked_by asked) {
    const bool by_connection = asked == asked_by::connection;
    const std::size_t limit = by_connection ? MAX_PENDING_CONNECTION_DEVICES : MAX_PENDING_DEVICES;
    auto of_kind = [&](const pending_device& d) { return d.by_connection == by_connection; };
    // Example: the 65th connection device makes the connection count equal
    // MAX_PENDING_CONNECTION_DEVICES (64), so one connection device is erased.
    if (static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), of_kind)) < limit) return;
    // Datagram senders: the oldest goes. Connections: the one quiet longest.
    auto out = std::find_if(pending_.begin(), pending_.end(), of_kind);
    if (by_connection)
        for (auto it = out; it != pending_.end(); ++it)
            if (it->by_connection && it->last_connection < out->last_connection) out = it;
    pending_.erase(out);
}

void device_registry::note_ask(pending_device& d, std::chrono::steady_clock::time_point now, device_action action,
                               std::string_view user_agent) {
    // A zero time point means the device has not asked before.
    if (d.first_asked == std::chrono::steady_clock::time_point{}) d.first_asked = now;
    d.last_asked = now;
    d.actions |= static_cast<unsigned>(action);
    // An empty agent, as a datagram sends, keeps the last agent recorded.
    if (!user_agent.empty()) d.user_agent.assign(user_agent.substr(0, MAX_KEPT_USER_AGENT));
}

bool device_registry::allows_control(const std::string& address, asked_by asked, device_action action,
                                     std::string_view user_agent) {
    if (is_loopback_address(address) || !is_ipv4_address(address)) return false;
    bool known = false;
    bool ask = false;
    {
        std::lock_guard lock(mutex_);
        // A decision answers at once. A denied device returns here, so it never touches pending_
        // or prompts.
        if (auto decided = decided_.find(address); decided != decided_.end())
            return decided->second == device_standing::approved;
        auto now = now_();
        // Expired connection devices are dropped before the lookup, so one that was quiet too long
        // is treated as new.
        forget_quiet_locked(now);
        auto waiting = find_pending_locked(address);
        if (waiting != pending_.end() && asked == asked_by::connection) {
            // A datagram sender that now asks over a connection moves to the
            // connections' share (which may push another one out).
            if (!waiting->by_connection) {
                make_room_locked(asked_by::connection);
                // Erasing from a deque invalidates its iterators, so the lookup runs again. The
                // device itself is datagram-kind and survives, because make_room only erases
                // connection devices.
                waiting = find_pending_locked(address);
                waiting->by_connection = true;
            }
            waiting->last_connection = now;
        }
        if (waiting != pending_.end()) {
            known = true;
            note_ask(*waiting, now, action, user_agent);
            // A device already covered by a prompt asks again only after it has been decided,
            // removed or has expired.
            ask = !waiting->shown && take_prompt_locked();
        }
    }
    // Only an address not known yet costs a look at the interfaces.
    if (!known) {
        // is_host takes own_mutex_, so it runs after mutex_ is released.
        if (is_host(address)) return false;
        std::lock_guard lock(mutex_);
        // Another thread may have recorded it meanwhile.
        if (auto decided = decided_.find(address); decided != decided_.end())
            return decided->second == device_standing::approved;
        // If another thread queued the address in the meantime, this ask is not recorded.
        if (find_pending_locked(address) == pending_.end()) {
            make_room_locked(asked);
            auto now = now_();
            pending_device d;
            d.address = address;
            d.by_connection = asked == asked_by::connection;
            d.last_connection = now;
            note_ask(d, now, action, user_agent);
            pending_.push_back(std::move(d));
            ask = take_prompt_locked();
        }
    }
    if (ask) ask_teacher();
    // A pending or new device never gets control in the same call, even after a prompt.
    return false;
}

device_standing device_registry::standing(const std::string& address) const {
    std::lock_guard lock(mutex_);
    if (auto known = decided_.find(address); known != decided_.end()) return known->second;
    auto now = now_();
    for (const pending_device& d : pending_)
        if (d.address == address && !expired(d, now)) return device_standing::pending;
    return device_standing::unknown;
}

bool device_registry::set_standing(const std::string& address, device_standing standing) {
    // The host check runs before mutex_ is taken, keeping the two locks apart.
    if (!is_ipv4_address(address) || is_host(address)) return false;
    std::lock_guard lock(mutex_);
    if (auto waiting = find_pending_locked(address); waiting != pending_.end()) pending_.erase(waiting);
    // unknown erases any decision, so remove() clears both lists.
    if (standing == device_standing::unknown)
        decided_.erase(address);
    else
        decided_[address] = standing;
    return true;
}

bool device_registry::allow(const std::string& address) { return set_standing(address, device_standing::approved); }
bool device_registry::deny(const std::string& address) { return set_standing(address, device_standing::denied); }
bool device_registry::remove(const std::string& address) { return set_standing(address, device_standing::unknown); }

device_lists device_registry::devices() const {
    std::lock_guard lock(mutex_);
    device_lists lists;
    auto now = now_();
    // Two passes put datagram senders before connection devices, each group in first-ask order.
    for (bool by_connection : {false, true})
        for (const pending_device& d : pending_)
            if (d.by_connection == by_connection && !expired(d, now)) {
                lists.pending.push_back(d.address);
                lists.details[d.address] = {d.user_agent, d.actions, d.by_connection, now - d.first_asked,
                                            now - d.last_asked};
            }
    for (const auto& [address, standing] : decided_)
        (standing == device_standing::approved ? lists.approved : lists.denied).push_back(address);
    return lists;
}

bool device_registry::secret_matches(std::string_view candidate) const {
    return same_text_in_constant_time(candidate, secret_);
}

gate control_gate(device_registry& devices, host_identity host) {
    // devices is captured by reference, so the registry must outlive the gate.
    return [&devices, host = std::move(host)](const request& r) -> std::optional<reply> {
        // Browser-borne requests are refused before the device is looked at,
        // so a foreign page never puts a device on the pending list.
        // The host's own addresses are refused too: a request from there is a
        // web page in the board's browser (which sends no Origin on an image
        // or a navigation, and no fetch metadata to a plain-http LAN address).
        if (!passes_browser_checks(r, host)) return status_reply(false, 403);
        const device_action action = r.path == "/keyboard-action" ? device_action::typed
                                     : r.path == "/upload-file"   ? device_action::sent_file
                                                                  : device_action::opened_page;
        const std::string agent = r.header("user-agent").value_or("");
        if (!devices.allows_control(r.client_address, asked_by::connection, action, agent))
            return status_reply(false, 403);
        // No reply means the request goes on to its handler.
        return std::nullopt;
    };
}

} // namespace quillmere
