#include "platform/portal/bus.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace quillmere::portal {
namespace {

std::uint64_t microseconds(clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

} // namespace

void check(int r, const std::string& what) {
    if (r < 0) throw std::runtime_error(what + ": " + std::strerror(-r));
}

bus::bus() {
    // A private connection: sd_bus_default_user would share one per thread.
    const int r = sd_bus_open_user(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        throw std::runtime_error(std::string("cannot reach the session bus: ") + std::strerror(-r));
    }
}

bus::~bus() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

std::string bus::sender_path_part() const {
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus_, &unique), "cannot learn this connection's name on the session bus");
    std::string part = unique[0] == ':' ? unique + 1 : unique;
    std::replace(part.begin(), part.end(), '.', '_');
    return part;
}

bool bus::has_owner(const std::string& name) {
    message m = new_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner");
    check(sd_bus_message_append(m.get(), "s", name.c_str()), "cannot build a D-Bus call");
    message reply = call(m, "cannot ask the session bus for " + name, std::chrono::seconds(5));
    int owned = 0;
    check(sd_bus_message_read(reply.get(), "b", &owned), "the session bus answers NameHasOwner oddly");
    return owned != 0;
}

message bus::new_call(const char* destination, const char* path, const char* interface, const char* member) {
    message m;
    check(sd_bus_message_new_method_call(bus_, m.out(), destination, path, interface, member),
          std::string("cannot build the D-Bus call ") + member);
    return m;
}

message bus::call(const message& m, const std::string& what, clock::duration timeout) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    message reply;
    const int r = sd_bus_call(bus_, m.get(), microseconds(timeout), &error, reply.out());
    if (r < 0) {
        std::string reason = error.message != nullptr ? error.message
                             : error.name != nullptr  ? error.name
                                                      : std::strerror(-r);
        sd_bus_error_free(&error);
        throw std::runtime_error(what + ": " + reason);
    }
    sd_bus_error_free(&error);
    return reply;
}

bool bus::process_until(const std::function<bool()>& done, clock::time_point deadline) {
    for (;;) {
        int r = 0;
        do {
            r = sd_bus_process(bus_, nullptr);
            check(r, "the session bus connection failed");
            if (done()) return true;
        } while (r > 0);
        const auto now = clock::now();
        if (now >= deadline) return false;
        r = sd_bus_wait(bus_, std::max<std::uint64_t>(1, microseconds(deadline - now)));
        check(r, "the session bus connection failed");
    }
}

void bus::process_pending() {
    for (;;) {
        const int r = sd_bus_process(bus_, nullptr);
        check(r, "the session bus connection failed");
        if (r == 0) return;
    }
}

signal_match::signal_match(bus& b, const char* sender, const char* path, const char* interface, const char* member,
                           std::function<void(sd_bus_message*)> handler)
    : handler_(std::move(handler)) {
    check(sd_bus_match_signal(b.get(), &slot_, sender, path, interface, member, on_signal, this),
          std::string("cannot listen for the D-Bus signal ") + member);
}

signal_match::~signal_match() { sd_bus_slot_unref(slot_); }

int signal_match::on_signal(sd_bus_message* m, void* data, sd_bus_error*) {
    static_cast<signal_match*>(data)->handler_(m);
    return 0;
}

std::string new_token() {
    static std::atomic<unsigned> counter{0};
    return "quillmere_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

} // namespace quillmere::portal
