/*
 * Opens a remote-desktop session on mutter, ties a screen-cast session to it by the session's id,
 * records the virtual monitor and waits for its PipeWire node before handing that node to a
 * frame_stream. The constructor's calls must go in this order: the screen cast needs the remote
 * session's id, and the stream's signal must be watched before Start makes mutter send it. move
 * and click then inject pointer input into the remote session, with positions given against the
 * recorded stream, and the destructor stops the session.
 */
#include "tests/portal/mutter_session.h"

#include <linux/input-event-codes.h>

#include <optional>
#include <stdexcept>
#include <thread>

namespace quillmere::portal_testing {
namespace {

using namespace std::chrono_literals;
using portal::check;
using portal::message;

constexpr const char* REMOTE = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* CAST = "org.gnome.Mutter.ScreenCast";
// The connector mutter gives its first virtual monitor.
constexpr const char* MONITOR_CONNECTOR = "Meta-0";

// Reads the object path from a reply and copies it, since the pointer sd-bus hands out points into
// the reply message.
std::string read_path(const message& reply) {
    const char* path = nullptr;
    check(sd_bus_message_read(reply.get(), "o", &path), "mutter's reply is odd");
    return path;
}

} // namespace

mutter_session::mutter_session() {
    remote_path_ = read_path(bus_.call(bus_.new_call(REMOTE, "/org/gnome/Mutter/RemoteDesktop", REMOTE, "CreateSession"),
                                       "mutter opens no remote desktop session"));
    // The session id is read through the standard Properties interface, as a variant holding a
    // string.
    message get = bus_.new_call(REMOTE, remote_path_.c_str(), "org.freedesktop.DBus.Properties", "Get");
    check(sd_bus_message_append(get.get(), "ss", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "call");
    message id_reply = bus_.call(get, "mutter's session has no id");
    const char* id = nullptr;
    check(sd_bus_message_read(id_reply.get(), "v", "s", &id), "odd session id");

    message create = bus_.new_call(CAST, "/org/gnome/Mutter/ScreenCast", CAST, "CreateSession");
    // A dictionary of one entry, remote-desktop-session-id, which ties the screen cast to the
    // remote session just opened.
    check(sd_bus_message_append(create.get(), "a{sv}", 1, "remote-desktop-session-id", "s", id), "call");
    const std::string cast_path = read_path(bus_.call(create, "mutter opens no screen cast session"));

    message record = bus_.new_call(CAST, cast_path.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor");
    check(sd_bus_message_append(record.get(), "sa{sv}", MONITOR_CONNECTOR, 1, "cursor-mode", "u", 0u), "call");
    stream_path_ = read_path(bus_.call(record, "mutter records no monitor"));

    std::optional<std::uint32_t> node;
    // Subscribed before Start, so the PipeWireStreamAdded signal that follows cannot pass unseen;
    // its node id is kept in `node`, and a signal that cannot be read leaves `node` empty.
    portal::signal_match added(bus_, CAST, stream_path_.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
                               "PipeWireStreamAdded", [&](sd_bus_message* m) {
                                   std::uint32_t n = 0;
                                   if (sd_bus_message_read(m, "u", &n) >= 0) node = n;
                               });
    bus_.call(bus_.new_call(REMOTE, remote_path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start"),
              "mutter does not start the session");
    // Pumps the bus until the signal handler has set the node, or until ten seconds pass.
    if (!bus_.process_until([&] { return node.has_value(); }, portal::clock::now() + 10s))
        throw std::runtime_error("mutter gives no PipeWire stream");
    frames_ = std::make_unique<portal::frame_stream>(-1, *node);
    frames_->wait_for_first_frame(portal::clock::now() + 10s);
}

// The frame stream goes before the session is stopped; a failed or slow Stop, given two seconds at
// most, is swallowed so the destructor never throws.
mutter_session::~mutter_session() {
    frames_.reset();
    try {
        bus_.call(bus_.new_call(REMOTE, remote_path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop"),
                  "stop", 2s);
    } catch (const std::runtime_error&) {
    }
}

void mutter_session::move(double x, double y) {
    message m = bus_.new_call(REMOTE, remote_path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                              "NotifyPointerMotionAbsolute");
    // Coordinates are relative to the stream named by stream_path_, here the whole monitor.
    check(sd_bus_message_append(m.get(), "sdd", stream_path_.c_str(), x, y), "call");
    bus_.call(m, "mutter does not move the pointer");
}

void mutter_session::click(double x, double y) {
    move(x, y);
    std::this_thread::sleep_for(50ms); // the widget under the pointer sees it arrive first
    // One press, then one release of the left button, each sent as its own call.
    for (const bool pressed : {true, false}) {
        message m = bus_.new_call(REMOTE, remote_path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                  "NotifyPointerButton");
        check(sd_bus_message_append(m.get(), "ib", static_cast<std::int32_t>(BTN_LEFT), pressed ? 1 : 0), "call");
        bus_.call(m, "mutter does not press the button");
    }
}

} // namespace quillmere::portal_testing
