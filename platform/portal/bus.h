// A connection to the user's session bus (sd-bus) and the portal's way of
// answering a request: a Response signal on a Request object whose path the
// caller knows in advance from its handle token. Include only inside
// platform/portal and its tests.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillmere::portal {

using clock = std::chrono::steady_clock;

// How long a D-Bus call may wait for its reply before it fails.
constexpr auto BUS_CALL_TIMEOUT = std::chrono::seconds(10);

// Owns one sd_bus_message reference.
class message {
public:
    message() = default;
    explicit message(sd_bus_message* m) : m_(m) {}
    ~message() { sd_bus_message_unref(m_); }
    message(message&& other) noexcept : m_(other.m_) { other.m_ = nullptr; }
    message& operator=(message&& other) noexcept {
        if (this != &other) {
            sd_bus_message_unref(m_);
            m_ = other.m_;
            other.m_ = nullptr;
        }
        return *this;
    }
    message(const message&) = delete;
    message& operator=(const message&) = delete;
    sd_bus_message* get() const { return m_; }
    sd_bus_message** out() { return &m_; }

private:
    sd_bus_message* m_ = nullptr;
};

// Throws std::runtime_error("`what`: <reason>") when `r` is negative.
void check(int r, const std::string& what);

// One private connection to the session bus of $DBUS_SESSION_BUS_ADDRESS. Not
// shared between threads without a lock of the owner's.
class bus {
public:
    // Throws std::runtime_error when the session bus cannot be reached.
    bus();
    ~bus();
    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;

    sd_bus* get() const { return bus_; }
    // This connection's unique name as the portal writes it in request
    // paths: without the colon, dots as underscores.
    std::string sender_path_part() const;
    // Whether `name` has an owner on the bus now.
    bool has_owner(const std::string& name);

    // A method call to fill with arguments.
    message new_call(const char* destination, const char* path, const char* interface, const char* member);
    // Sends `call` and waits for its reply; throws std::runtime_error naming
    // `what` and the error the other side gave.
    message call(const message& call, const std::string& what, clock::duration timeout = BUS_CALL_TIMEOUT);
    // Reads and handles what has arrived, then waits until `done()` holds
    // (true) or `deadline` passes (false). Throws when the connection fails.
    bool process_until(const std::function<bool()>& done, clock::time_point deadline);
    // Handles what has arrived without waiting.
    void process_pending();

private:
    sd_bus* bus_ = nullptr;
};

// A match on one signal, removed when this goes.
class signal_match {
public:
    // `handler` gets each matching signal; it runs inside process_until or
    // process_pending of the bus, on the thread that called them.
    signal_match(bus& b, const char* sender, const char* path, const char* interface, const char* member,
                 std::function<void(sd_bus_message*)> handler);
    ~signal_match();
    signal_match(const signal_match&) = delete;
    signal_match& operator=(const signal_match&) = delete;

private:
    static int on_signal(sd_bus_message* m, void* data, sd_bus_error* error);
    sd_bus_slot* slot_ = nullptr;
    std::function<void(sd_bus_message*)> handler_;
};

// A fresh token for the portal's handle_token and session_handle_token
// options: letters, digits and underscores, unique in this process.
std::string new_token();

} // namespace quillmere::portal
