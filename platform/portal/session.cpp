// The portal's remote-desktop session: CreateSession, SelectDevices,
// SelectSources and Start on org.freedesktop.portal.RemoteDesktop and
// .ScreenCast, each answered by a Response signal on its Request object, then
// OpenPipeWireRemote for the frames.
#include "platform/portal/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/portal/backend.h"

namespace quillmere::portal {
namespace {

// Every portal call goes to this one bus name and object path; only the interface and member
// change between calls.
constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
// How long a portal request that asks the user nothing may take.
constexpr auto PORTAL_ANSWER_TIMEOUT = std::chrono::seconds(10);

// Bit flags, combined with | and tested with &: a request for both the keyboard and the pointer
// sends DEVICE_KEYBOARD | DEVICE_POINTER.
constexpr std::uint32_t DEVICE_KEYBOARD = 1, DEVICE_POINTER = 2;
constexpr std::uint32_t SOURCE_MONITOR = 1;
constexpr std::uint32_t CURSOR_EMBEDDED = 2;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr std::uint32_t KEYSYM_SHIFT_L = 0xffe1;

// Reads one uint32 property through org.freedesktop.DBus.Properties.Get, and throws when the
// portal or interface is absent or the variant holds something other than a "u".
std::uint32_t read_u32_property(bus& b, const char* interface, const char* name) {
    message m = b.new_call(PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get");
    check(sd_bus_message_append(m.get(), "ss", interface, name), "cannot build a D-Bus call");
    message reply = b.call(m, std::string("the desktop portal has no ") + interface, PORTAL_ANSWER_TIMEOUT);
    std::uint32_t value = 0;
    check(sd_bus_message_read(reply.get(), "v", "u", &value), std::string("the desktop portal's ") + name + " is odd");
    return value;
}

// Appends one a{sv} entry with a basic value.
template <class T>
void append_option(sd_bus_message* m, const char* key, const char* type, T value) {
    // Each call adds one dict entry, so it must come between the open and close of the caller's
    // a{sv} container.
    check(sd_bus_message_append(m, "{sv}", key, type, value), "cannot build a D-Bus call");
}

// What a portal request answered with.
struct response {
    // Starts at a value that is neither granted nor a refusal, so request treats an answer it
    // could not read as a refusal by the desktop.
    std::uint32_t code = 3; // 0 granted, 1 refused by the user, 2 other end
    std::string session_handle;
    std::string restore_token;
    std::optional<std::uint32_t> devices; // the devices the user allowed
    std::vector<std::pair<std::uint32_t, std::pair<int, int>>> streams; // node, size (0, 0 when not told)
};

// Walks the a(ua{sv}) list of streams; of each stream's properties only "size" is read, and a
// stream without one keeps its size at (0, 0).
void read_streams(sd_bus_message* m, response& r) {
    check(sd_bus_message_enter_container(m, 'a', "(ua{sv})"), "odd stream list");
    while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
        std::uint32_t node = 0;
        std::pair<int, int> size{0, 0};
        check(sd_bus_message_read(m, "u", &node), "odd stream list");
        check(sd_bus_message_enter_container(m, 'a', "{sv}"), "odd stream list");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            check(sd_bus_message_read(m, "s", &key), "odd stream list");
            // When "size" holds some type other than (ii), entering the variant fails and the else
            // branch skips it instead of throwing.
            if (std::string(key) == "size" && sd_bus_message_enter_container(m, 'v', "(ii)") > 0) {
                check(sd_bus_message_read(m, "(ii)", &size.first, &size.second), "odd stream size");
                check(sd_bus_message_exit_container(m), "odd stream list");
            } else {
                check(sd_bus_message_skip(m, "v"), "odd stream list");
            }
            // Three exits in turn close the dict entry, then the stream's a{sv}, then the (ua{sv})
            // struct; a wrong count would leave the reader in the wrong container.
            check(sd_bus_message_exit_container(m), "odd stream list");
        }
        check(sd_bus_message_exit_container(m), "odd stream list");
        check(sd_bus_message_exit_container(m), "odd stream list");
        r.streams.push_back({node, size});
    }
    check(sd_bus_message_exit_container(m), "odd stream list");
}

// Reads the uint32 code and then the results dictionary; unknown keys, and known keys with an
// unexpected type, are skipped, so fields not present keep their defaults.
response read_response(sd_bus_message* m) {
    response r;
    check(sd_bus_message_read(m, "u", &r.code), "the portal's answer is odd");
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "the portal's answer is odd");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key_text = nullptr;
        check(sd_bus_message_read(m, "s", &key_text), "the portal's answer is odd");
        const std::string key = key_text;
        const char* text = nullptr;
        if ((key == "session_handle" || key == "restore_token") && sd_bus_message_enter_container(m, 'v', "s") > 0) {
            check(sd_bus_message_read(m, "s", &text), "the portal's answer is odd");
            (key == "session_handle" ? r.session_handle : r.restore_token) = text;
            check(sd_bus_message_exit_container(m), "the portal's answer is odd");
        } else if (key == "devices" && sd_bus_message_enter_container(m, 'v', "u") > 0) {
            std::uint32_t devices = 0;
            check(sd_bus_message_read(m, "u", &devices), "the portal's answer is odd");
            r.devices = devices;
            check(sd_bus_message_exit_container(m), "the portal's answer is odd");
        } else if (key == "streams" && sd_bus_message_enter_container(m, 'v', "a(ua{sv})") > 0) {
            read_streams(m, r);
            check(sd_bus_message_exit_container(m), "the portal's answer is odd");
        } else {
            check(sd_bus_message_skip(m, "v"), "the portal's answer is odd");
        }
        check(sd_bus_message_exit_container(m), "the portal's answer is odd");
    }
    return r;
}

// Calls `member` of `interface`, whose arguments `append` writes before the
// options; `options` writes options besides handle_token. Waits for the
// Response until `deadline` and throws unless the request was granted.
response request(bus& b, const char* interface, const char* member,
                 const std::function<void(sd_bus_message*)>& append,
                 const std::function<void(sd_bus_message*)>& options, clock::time_point deadline,
                 const std::string& what) {
    // A fresh token per request makes the Request object path predictable, so the Response can be
    // matched to this call.
    const std::string token = new_token();
    // For example, a token T gives "/org/freedesktop/portal/desktop/request/" followed by the
    // bus's sender part, "/" and T.
    const std::string expected = std::string(PORTAL_PATH) + "/request/" + b.sender_path_part() + "/" + token;
    std::optional<response> answer;
    std::string failure;
    auto on_response = [&](sd_bus_message* m) {
        // Both signal matches share this handler: the first answer or read failure wins, and any
        // later Response is ignored.
        if (answer || !failure.empty()) return;
        try {
            answer = read_response(m);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    };
    // Listening before the call, so an answer that comes at once is not lost.
    signal_match match(b, PORTAL, expected.c_str(), "org.freedesktop.portal.Request", "Response", on_response);
    message m = b.new_call(PORTAL, PORTAL_PATH, interface, member);
    // The method's own arguments come before the options dictionary, as the portal's signatures
    // require.
    if (append) append(m.get());
    check(sd_bus_message_open_container(m.get(), 'a', "{sv}"), "cannot build a D-Bus call");
    append_option(m.get(), "handle_token", "s", token.c_str());
    if (options) options(m.get());
    check(sd_bus_message_close_container(m.get()), "cannot build a D-Bus call");
    message reply = b.call(m, what, PORTAL_ANSWER_TIMEOUT);
    const char* handle = nullptr;
    check(sd_bus_message_read(reply.get(), "o", &handle), what + ": the portal's reply is odd");
    // A portal older than handle tokens answers on a path of its own choosing.
    std::unique_ptr<signal_match> other;
    // A second match is added only when the returned handle differs; the first stays, so an answer
    // on either path is caught.
    if (expected != handle)
        other = std::make_unique<signal_match>(b, PORTAL, handle, "org.freedesktop.portal.Request", "Response",
                                               on_response);
    // Dispatches bus messages until the handler has set an answer or a failure, or the deadline
    // passes.
    if (!b.process_until([&] { return answer.has_value() || !failure.empty(); }, deadline))
        throw std::runtime_error(what + ": the desktop gave no answer in time");
    if (!failure.empty()) throw std::runtime_error(what + ": " + failure);
    if (answer->code == 1) throw std::runtime_error(what + ": the user refused");
    if (answer->code != 0) throw std::runtime_error(what + ": the desktop refused");
    return *answer;
}

// Only the first line is read; a missing or unreadable file gives an empty string, which the
// caller treats as no earlier token.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// Keeps `token` in `path`, readable by the user alone. Failures are left
// alone: the desktop asks again at the next start.
void keep_token(const std::string& path, const std::string& token) {
    // For a path ".../.config/quillmere-host/desktop-share-token" the folder is
    // ".../quillmere-host" and its parent ".../.config"; both are created with mode 0700 when
    // absent, parent first.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = path.substr(0, slash);
    const auto parent = folder.rfind('/');
    if (parent != std::string::npos && parent > 0) ::mkdir(folder.substr(0, parent).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    const std::string temporary = path + ".new";
    // Writing a ".new" file and renaming it over the path replaces the old token whole; O_NOFOLLOW
    // makes the open fail when that name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    // A short write or failed rename removes the temporary file, leaving any earlier token file as
    // it was.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

} // namespace

// The steps must run in this order: CreateSession gives the session path that SelectDevices,
// SelectSources, Start and OpenPipeWireRemote all take as their first argument.
remote_session::remote_session(const std::string& token_file, clock::duration consent_timeout) {
    std::lock_guard lock(mutex_);
    const std::uint32_t remote_version = read_u32_property(bus_, REMOTE_DESKTOP, "version");
    (void)read_u32_property(bus_, SCREEN_CAST, "version");
    const std::uint32_t devices = read_u32_property(bus_, REMOTE_DESKTOP, "AvailableDeviceTypes");
    // Both bits must be offered; a desktop offering only one of the two is refused.
    if ((devices & (DEVICE_KEYBOARD | DEVICE_POINTER)) != (DEVICE_KEYBOARD | DEVICE_POINTER))
        throw std::runtime_error("the desktop portal offers no remote pointer and keyboard");
    const std::uint32_t cursor_modes = read_u32_property(bus_, SCREEN_CAST, "AvailableCursorModes");

    const std::string session_token = new_token();
    response created = request(
        bus_, REMOTE_DESKTOP, "CreateSession", nullptr,
        [&](sd_bus_message* m) { append_option(m, "session_handle_token", "s", session_token.c_str()); },
        clock::now() + PORTAL_ANSWER_TIMEOUT, "cannot open a remote desktop session");
    // Every later call is tied to this path, and close_session uses its being empty to tell that
    // no session was opened.
    session_path_ = created.session_handle;
    if (session_path_.empty()) throw std::runtime_error("the desktop portal gave no session");
    try {
        // The Closed signal marks the session ended and ends the frame stream so its waiters
        // throw; frames_ is still null when this fires before the stream is opened.
        closed_ = std::make_unique<signal_match>(bus_, PORTAL, session_path_.c_str(), "org.freedesktop.portal.Session",
                                                 "Closed", [this](sd_bus_message*) {
                                                     ended_ = true;
                                                     if (frames_) frames_->end("the desktop ended the screen share");
                                                 });
        auto session_argument = [&](sd_bus_message* m) {
            check(sd_bus_message_append(m, "o", session_path_.c_str()), "cannot build a D-Bus call");
        };
        // Remote-desktop sessions can be remembered from version 2 of the
        // portal's interface on; version 1 refuses persist_mode.
        const bool can_persist = remote_version >= 2;
        // With an older interface no token is read at all, since none could have been kept.
        const std::string earlier_token = can_persist ? read_file(token_file) : std::string();
        request(
            bus_, REMOTE_DESKTOP, "SelectDevices", session_argument,
            [&](sd_bus_message* m) {
                append_option(m, "types", "u", DEVICE_KEYBOARD | DEVICE_POINTER);
                if (can_persist) {
                    append_option(m, "persist_mode", "u", PERSIST_UNTIL_REVOKED);
                    // A kept token lets the desktop restore the earlier consent instead of asking
                    // the user again.
                    if (!earlier_token.empty()) append_option(m, "restore_token", "s", earlier_token.c_str());
                }
            },
            clock::now() + PORTAL_ANSWER_TIMEOUT, "cannot ask for a pointer and keyboard");
        request(
            bus_, SCREEN_CAST, "SelectSources", session_argument,
            [&](sd_bus_message* m) {
                append_option(m, "types", "u", SOURCE_MONITOR);
                // Zero asks for a single monitor, so Start is expected to list one stream; only
                // the first one is used.
                append_option(m, "multiple", "b", 0);
                // The cursor is asked to be drawn into the frames only when the portal lists that
                // mode; otherwise the portal's default applies.
                if ((cursor_modes & CURSOR_EMBEDDED) != 0) append_option(m, "cursor_mode", "u", CURSOR_EMBEDDED);
            },
            clock::now() + PORTAL_ANSWER_TIMEOUT, "cannot ask for the screen");
        const response started = request(
            bus_, REMOTE_DESKTOP, "Start",
            [&](sd_bus_message* m) {
                // The empty string is the parent window identifier: no window is given.
                check(sd_bus_message_append(m, "os", session_path_.c_str(), ""), "cannot build a D-Bus call");
            },
            nullptr, clock::now() + consent_timeout, "the desktop does not share the screen");
        if (started.streams.empty()) throw std::runtime_error("the desktop shares no screen");
        node_ = started.streams.front().first;
        // The user may share the screen without allowing control (GNOME's
        // "Allow remote interaction" is off until switched on).
        const std::uint32_t allowed = started.devices.value_or(DEVICE_KEYBOARD | DEVICE_POINTER);
        pointer_allowed_ = (allowed & DEVICE_POINTER) != 0;
        keyboard_allowed_ = (allowed & DEVICE_KEYBOARD) != 0;
        // remembered_ is set whenever a token is returned, even when keep_token could not write
        // the file.
        if (can_persist && !started.restore_token.empty()) {
            keep_token(token_file, started.restore_token);
            remembered_ = true;
        }

        message open = bus_.new_call(PORTAL, PORTAL_PATH, SCREEN_CAST, "OpenPipeWireRemote");
        // The 0 is an empty options dictionary.
        check(sd_bus_message_append(open.get(), "oa{sv}", session_path_.c_str(), 0), "cannot build a D-Bus call");
        message remote = bus_.call(open, "cannot open the screen's PipeWire stream", PORTAL_ANSWER_TIMEOUT);
        int fd = -1;
        check(sd_bus_message_read(remote.get(), "h", &fd), "the portal gives no PipeWire remote");
        // The reply message owns the received descriptor and closes it when freed, so
        // frame_stream, which takes its descriptor over, gets a duplicate numbered 3 or above.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); // the message keeps its own
        if (own < 0) throw std::runtime_error("cannot keep the PipeWire remote");
        frames_ = std::make_unique<frame_stream>(own, node_);
        frames_->wait_for_first_frame(clock::now() + FIRST_FRAME_TIMEOUT);

        // A new session's first keysym is lost on some desktops (GNOME 43):
        // a modifier pressed and released alone uses that up harmlessly.
        for (const bool pressed : {true, false}) {
            // Without keyboard consent the warm-up press is skipped, since the desktop would
            // refuse it.
            if (!keyboard_allowed_) break;
            message m = bus_.new_call(PORTAL, PORTAL_PATH, REMOTE_DESKTOP, "NotifyKeyboardKeysym");
            check(sd_bus_message_append(m.get(), "oa{sv}iu", session_path_.c_str(), 0,
                                        static_cast<std::int32_t>(KEYSYM_SHIFT_L), pressed ? 1u : 0u),
                  "cannot build a D-Bus call");
            // The press goes straight to the bus instead of through keysym(), which takes mutex_,
            // already held here.
            bus_.call(m, "the desktop takes no keys");
        }
    } catch (...) {
        // Any failure after CreateSession closes the portal session before the exception leaves
        // the constructor.
        close_session();
        throw;
    }
}

remote_session::~remote_session() {
    // The frame stream is destroyed first, before mutex_ is taken and the session is closed.
    frames_.reset();
    std::lock_guard lock(mutex_);
    close_session();
}

// Does nothing when no session was created or it has already ended, whether the desktop closed it
// or this ran before.
void remote_session::close_session() noexcept {
    if (session_path_.empty() || ended_) return;
    try {
        message m = bus_.new_call(PORTAL, session_path_.c_str(), "org.freedesktop.portal.Session", "Close");
        // A two-second limit keeps a stalled portal from holding up destruction for long.
        bus_.call(m, "cannot close the session", std::chrono::seconds(2));
    } catch (const std::runtime_error&) {
        // The portal closes a session whose owner leaves the bus anyway.
    }
    // Set even when Close failed, so a second call does nothing.
    ended_ = true;
}

// Each notification first checks that the session still lives, then sends the session path, an
// empty options dictionary and the member's own arguments; mutex_ keeps one call on the bus at a
// time.
void remote_session::notify(const char* member, const std::function<void(sd_bus_message*)>& append) {
    std::lock_guard lock(mutex_);
    // Dispatching queued messages runs the Closed handler if that signal has arrived, which sets
    // ended_.
    bus_.process_pending(); // learns whether the desktop closed the session
    // A screen stream that has ended means the session has, also when the
    // portal did not say so (its desktop side went away).
    if (ended_ || frames_->ended()) throw std::runtime_error("the desktop ended the remote control");
    message m = bus_.new_call(PORTAL, PORTAL_PATH, REMOTE_DESKTOP, member);
    check(sd_bus_message_append(m.get(), "oa{sv}", session_path_.c_str(), 0), "cannot build a D-Bus call");
    // The member's arguments follow the session path and options, in the order its signature lists
    // them.
    append(m.get());
    bus_.call(m, std::string("the desktop refuses ") + member);
}

void remote_session::pointer_motion(double x, double y) {
    // The consent check comes before notify, so a refused pointer throws without touching the bus.
    if (!pointer_allowed_) throw std::runtime_error("the user did not allow remote control of the pointer");
    notify("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
        // Coordinates are relative to the stream node, so they are in the shared screen's own
        // pixels.
        check(sd_bus_message_append(m, "udd", node_, x, y), "cannot build a D-Bus call");
    });
}

void remote_session::pointer_button(std::uint32_t evdev_button, bool pressed) {
    if (!pointer_allowed_) throw std::runtime_error("the user did not allow remote control of the pointer");
    notify("NotifyPointerButton", [&](sd_bus_message* m) {
        // The evdev code is sent as a signed int32 and the state as 1 for pressed, 0 for released.
        check(sd_bus_message_append(m, "iu", static_cast<std::int32_t>(evdev_button), pressed ? 1u : 0u),
              "cannot build a D-Bus call");
    });
}

void remote_session::keysym(std::uint32_t keysym, bool pressed) {
    // Keyboard consent is checked on its own, so the pointer can work while keys are refused, or
    // the other way round.
    if (!keyboard_allowed_) throw std::runtime_error("the user did not allow remote control of the keyboard");
    notify("NotifyKeyboardKeysym", [&](sd_bus_message* m) {
        check(sd_bus_message_append(m, "iu", static_cast<std::int32_t>(keysym), pressed ? 1u : 0u),
              "cannot build a D-Bus call");
    });
}

// Uses its own bus connection and creates no session; it is true only when both interfaces answer
// a version read, and any exception counts as false.
bool portal_offers_backend() {
    try {
        bus b;
        read_u32_property(b, REMOTE_DESKTOP, "version");
        read_u32_property(b, SCREEN_CAST, "version");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise HOME/.config is used, so
// "cfg" is ignored and an unset HOME gives "/.config".
std::string restore_token_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string folder;
    if (config != nullptr && config[0] == '/') {
        folder = config;
    } else {
        const char* home = std::getenv("HOME");
        folder = std::string(home != nullptr ? home : "") + "/.config";
    }
    return folder + "/quillmere-host/desktop-share-token";
}

std::shared_ptr<remote_session> shared_session() {
    // The session and failure are allocated and never freed, so no static destructor tears the
    // session down while other threads still use it.
    static std::mutex mutex;
    // Kept for the process's life: streams may still run while it ends.
    static auto* session = new std::shared_ptr<remote_session>();
    static auto* failure = new std::string();
    std::lock_guard lock(mutex);
    // Once one session exists, every caller shares it.
    if (*session) return *session;
    // After a failed start, each later call rethrows the same message without asking the desktop
    // again.
    if (!failure->empty()) throw std::runtime_error(*failure);
    // Only runtime_error is remembered; any other exception passes through and the next call tries
    // again.
    try {
        *session = std::make_shared<remote_session>(restore_token_file());
    } catch (const std::runtime_error& e) {
        *failure = e.what();
        throw;
    }
    return *session;
}

// Capture and input share the one session, so whichever is opened first makes it and brings up the
// user's consent dialog.
std::unique_ptr<capture_context> open_capture_context() { return make_capture_context(shared_session()); }
std::unique_ptr<input_facility> open_input_facility() { return make_input_facility(shared_session()); }

} // namespace quillmere::portal
