// Which devices may control the board computer. A device is known by its IPv4
// source address; the teacher approves or denies it on the host's devices page.
// The host itself (loopback and this machine's own addresses) is never served
// control: nothing on the board calls the control routes, and a request from
// there is a web page in the board's browser or a datagram forged to look
// like the board's. Everything here lives in memory for the life of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace quillmere {

// How a device asked for control: over a TCP connection (an HTTP request,
// whose source address a device cannot forge without taking the address over)
// or by a pointer datagram (whose source address anyone can forge).
enum class asked_by { connection, datagram };

// At most this many devices that asked by datagram alone wait for the
// teacher; a newer one pushes the oldest of them out (it is forgotten, as if
// it had never asked). Datagram senders never push out a device that asked
// over a connection.
inline constexpr std::size_t MAX_PENDING_DEVICES = 16;
// A device that asked over a connection waits until the teacher answers, or
// until it has not asked over a connection for this long: time for a teacher
// in the middle of a lesson to get to the board, while a device that has gone
// leaves the page (it is listed again when it next asks).
inline constexpr std::chrono::minutes PENDING_CONNECTION_LIFETIME{10};
// At most this many devices that asked over a connection wait; a newer one
// pushes out the one that has not asked for the longest time. A class full of
// phones fits; a device that takes over ever more addresses cannot grow the
// page without end.
inline constexpr std::size_t MAX_PENDING_CONNECTION_DEVICES = 64;
// The host's browser is asked to show the devices page at most once per this.
inline constexpr std::chrono::seconds PROMPT_INTERVAL{10};
// This machine's own addresses are read again at most once per this, so a
// flood from ever new source addresses costs no more than one read a second.
inline constexpr std::chrono::seconds OWN_ADDRESSES_LIFETIME{1};

enum class device_standing { unknown, pending, approved, denied };

// What a device asked to do when it asked for control.
enum class device_action : unsigned {
    moved_pointer = 1, // a pointer datagram
    typed = 2,         // "/keyboard-action"
    sent_file = 4,     // "/upload-file"
    opened_page = 8,   // "/connect"
};

// The longest User-Agent kept for a waiting device; a longer one is cut.
// Browsers send under 300 bytes.
inline constexpr std::size_t MAX_KEPT_USER_AGENT = 512;

// What is known of a device that waits for the teacher.
struct pending_details {
    std::string user_agent;  // of its latest HTTP request ("" when none came)
    unsigned actions = 0;    // the device_action values it asked for, or-ed
    bool by_connection = false;
    std::chrono::steady_clock::duration since_first{}; // how long ago it first asked
    std::chrono::steady_clock::duration since_last{};  // how long ago it last asked
};

struct device_lists {
    // Oldest first: those that asked by datagram alone, then those that asked
    // over a connection (so the page, newest first, shows the latter first).
    std::vector<std::string> pending;
    std::vector<std::string> approved; // in address text order
    std::vector<std::string> denied;   // in address text order
    std::map<std::string, pending_details> details; // of each pending device
};

// Whether `a` and `b` hold the same bytes. The time taken depends on their
// lengths only, never on where they first differ.
bool same_text_in_constant_time(std::string_view a, std::string_view b);

// 32 bytes from the system's random source as 64 lower-case hex digits.
// Throws std::runtime_error when the random source fails.
std::string make_approval_secret();

// `text` is an IPv4 address in dotted-decimal form ("10.0.0.1").
bool is_ipv4_address(std::string_view text);
// `address` lies in 127.0.0.0/8.
bool is_loopback_address(std::string_view address);

// This machine's name (gethostname), or "" when it cannot be read.
std::string machine_name();

// What the browser-borne checks compare a request with.
struct host_identity {
    int port = 0;               // the HTTP service's port
    std::string machine_name;   // accepted as a Host/Origin name besides "localhost"
    // Whether an IPv4 address (dotted decimal) belongs to this machine.
    std::function<bool(const std::string& address)> is_host_address;
};

// `origin` (an Origin header's value) is a page served by this host:
// "http://" + a name or address of this machine + ":" + port, nothing else.
// Names: "localhost" or the machine's name (any letter case); addresses: those
// `is_host_address` accepts. "null" and every other origin are foreign.
bool is_own_origin(std::string_view origin, const host_identity& host);

// The checks against requests that a web page in some browser makes on the
// user's behalf: refused when the Origin header is present and not the host's
// own, when Sec-Fetch-Site says the request came from another site, or when
// the Host header names a DNS name other than "localhost" or the machine's own
// name (a name that an attacker's DNS might point at this host). IP literals
// and a missing Host header pass. A client that sends none of these headers
// (the tablet app) passes.
bool passes_browser_checks(const request& r, const host_identity& host);

// The registry of devices. Every member may be called from any thread at any
// time; none of them blocks on anything but the registry's own short lock.
class device_registry {
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;
    using prompt = std::function<void()>;
    using address_lister = std::function<std::vector<std::string>()>;

    // `ask_teacher` is called (outside the lock, on the thread of the control
    // attempt) when the devices page should be shown; it must not wait.
    // `now` gives the time for the prompt rate limit; `own_addresses` lists
    // this machine's IPv4 addresses. `secret` is the approval secret.
    explicit device_registry(prompt ask_teacher, clock now = std::chrono::steady_clock::now,
                             address_lister own_addresses = {}, std::string secret = make_approval_secret());

    device_registry(const device_registry&) = delete;
    device_registry& operator=(const device_registry&) = delete;

    // Whether the device at `address` may control the board now: only an
    // approved device may. A device not yet known (and not the host itself)
    // becomes pending, kept as MAX_PENDING_DEVICES and
    // PENDING_CONNECTION_LIFETIME say for how it `asked`. The teacher is
    // asked when a pending device has not yet been shown by a prompt and the
    // last prompt is at least PROMPT_INTERVAL old; a denied device never
    // prompts. The host itself and text that is not an IPv4 address are
    // refused and not recorded.
    // `action` and `user_agent` (that of its HTTP request, "" for a
    // datagram) are kept for a pending device, for the devices page.
    bool allows_control(const std::string& address, asked_by asked, device_action action = device_action::moved_pointer,
                        std::string_view user_agent = {});

    // `address` is loopback or one of this machine's addresses (as read at
    // most OWN_ADDRESSES_LIFETIME ago).
    bool is_host(const std::string& address) const;

    device_standing standing(const std::string& address) const;

    // The teacher's decisions. `address` must be an IPv4 address that is not
    // the host's own; otherwise nothing changes and false is returned.
    bool allow(const std::string& address);
    bool deny(const std::string& address);
    // Forgets the device, whatever its standing; it asks anew next time.
    bool remove(const std::string& address);

    device_lists devices() const;

    // The approval secret, for the devices page only; never to be logged.
    const std::string& secret() const { return secret_; }
    bool secret_matches(std::string_view candidate) const;

private:
    struct pending_device {
        std::string address;
        bool shown = false;         // a prompt was made while it was pending
        bool by_connection = false; // it asked over a connection at least once
        std::chrono::steady_clock::time_point last_connection{}; // its last ask over one
        std::chrono::steady_clock::time_point first_asked{};
        std::chrono::steady_clock::time_point last_asked{};
        std::string user_agent;
        unsigned actions = 0;
    };
    static void note_ask(pending_device& d, std::chrono::steady_clock::time_point now, device_action action,
                         std::string_view user_agent);

    // With the lock held: whether a prompt is due now; marks the pending devices shown.
    bool take_prompt_locked();
    std::deque<pending_device>::iterator find_pending_locked(const std::string& address);
    // With the lock held: forgets connection-asked devices that have not
    // asked for PENDING_CONNECTION_LIFETIME.
    void forget_quiet_locked(std::chrono::steady_clock::time_point now);
    // With the lock held: makes room for one more device asked `asked`.
    void make_room_locked(asked_by asked);
    bool expired(const pending_device& d, std::chrono::steady_clock::time_point now) const;
    bool set_standing(const std::string& address, device_standing standing);
    void ask_teacher() const;

    prompt ask_teacher_;
    clock now_;
    address_lister own_addresses_;
    const std::string secret_;

    mutable std::mutex mutex_;
    std::map<std::string, device_standing> decided_; // approved or denied
    std::deque<pending_device> pending_;             // in the order they first asked
    bool prompted_ = false;
    std::chrono::steady_clock::time_point last_prompt_{};

    mutable std::mutex own_mutex_; // taken alone, never with mutex_
    mutable std::vector<std::string> own_;
    mutable bool own_read_ = false;
    mutable std::chrono::steady_clock::time_point own_read_at_{};
};

// A route gate for the control routes: the browser-borne checks, then the
// device's approval. Refused: 403 with the status reply "error".
gate control_gate(device_registry& devices, host_identity host);

} // namespace quillmere
