/*
 * Test helpers for X11 input: they run external programs, set the keyboard layout with retries,
 * and take snapshots of the keymap and the pointer position. The recorder's constructor opens its
 * own connection and creates an override-redirect window with an input method and input context.
 * It then loads the keymap, maps the window, focuses it, and only then starts a reader thread.
 * That thread appends key, text and button records to impl's shared vectors under its mutex and
 * signals its condition variable. The getters and wait_* calls read those records under the same
 * lock. The destructor stops and joins the reader before freeing the input context and the input
 * method.
 */
#include "tests/x11_input/x11_test_support.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/x11/display.h"

extern char** environ;

namespace quillmere::x11_testing {

// Copies the arguments because posix_spawnp needs non-const char pointers. Gives -1 when the spawn
// fails or the child ends by a signal. Otherwise it gives the exit code, so running "false" gives
// 1.
int run_program(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The p variant searches PATH for argv[0], and passing environ lets the child inherit this
    // process's environment.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void set_layout(const std::string& display, const std::string& layout) {
    // Loading the new keymap now and then fails while other tests' X servers
    // run beside this one ("Error loading new keyboard description"): it is
    // asked again.
    for (int attempt = 1;; ++attempt) {
        if (run_program({"setxkbmap", "-display", display, layout}) == 0) return;
        // The third failure throws without sleeping, so at most two 200 ms pauses happen between
        // the three attempts.
        if (attempt == 3) throw std::runtime_error("setxkbmap " + layout + " failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// State shared by the caller and the reader thread. The mutex guards text, keys and buttons. stop
// is atomic so the reader can test it without the lock. window, im and ic are set before the
// reader starts and are only read afterwards.
struct event_recorder::impl {
    x11::display_connection connection;
    Window window = 0;
    XIM im = nullptr;
    XIC ic = nullptr;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string text;
    std::vector<key_event> keys;
    std::vector<button_event> buttons;
    std::thread reader;

    explicit impl(const std::string& display) : connection(display.c_str()) {}

    // Never blocks in XNextEvent with an empty queue, so the stop flag is checked at least every
    // 20 ms. The loop returns early once the connection reports it is broken.
    void read_events() {
        Display* d = connection.get();
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        while (!stop.load()) {
            if (XPending(d) == 0) {
                ::poll(&pfd, 1, 20);
                if (connection.broken()) return;
                continue;
            }
            XEvent event;
            XNextEvent(d, &event);
            // Refreshing Xlib's copy of the keymap here makes later XLookupKeysym calls see a
            // layout changed by set_layout.
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            }
            // Keys are recorded before XFilterEvent, so presses consumed by the input method still
            // show up in keys(). Text comes only from presses that were not filtered.
            if (event.type == KeyPress || event.type == KeyRelease) record_key(event);
            if (XFilterEvent(&event, None)) continue;
            if (event.type == KeyPress) record_text(event);
            if (event.type == ButtonPress || event.type == ButtonRelease || event.type == MotionNotify) {
                button_event b;
                // Motion events leave button at 0.
                if (event.type == MotionNotify) {
                    b.type = 3;
                    b.x = event.xmotion.x_root;
                    b.y = event.xmotion.y_root;
                    b.button1_down = (event.xmotion.state & Button1Mask) != 0;
                } else {
                    b.type = event.type == ButtonPress ? 1 : 2;
                    b.button = event.xbutton.button;
                    b.x = event.xbutton.x_root;
                    b.y = event.xbutton.y_root;
                    b.button1_down = (event.xbutton.state & Button1Mask) != 0;
                }
                std::lock_guard lock(mutex);
                buttons.push_back(b);
                changed.notify_all();
            }
        }
    }

    void record_key(XEvent& event) {
        // Index 0 picks the keycode's first keysym, so the record does not depend on Shift or
        // other modifiers.
        const KeySym first = XLookupKeysym(&event.xkey, 0);
        std::lock_guard lock(mutex);
        keys.push_back({event.type == KeyPress, first});
        changed.notify_all();
    }

    void record_text(XEvent& event) {
        char buffer[64];
        KeySym keysym = NoSymbol;
        Status status = 0;
        // Only XLookupChars and XLookupBoth mean the buffer holds n bytes of UTF-8. Any other
        // status records nothing unless the keysym is Return or keypad Enter.
        int n = Xutf8LookupString(ic, &event.xkey, buffer, sizeof buffer, &keysym, &status);
        std::string got;
        if (keysym == XK_Return || keysym == XK_KP_Enter) got = "\n";
        else if (status == XLookupChars || status == XLookupBoth) got.assign(buffer, static_cast<std::size_t>(n));
        if (got.empty()) return;
        std::lock_guard lock(mutex);
        text += got;
        changed.notify_all();
    }
};

event_recorder::event_recorder(const std::string& display, int width, int height) {
    // A UTF-8 locale makes Xutf8LookupString produce UTF-8. The "@im=none" modifier makes XOpenIM
    // use Xlib's built-in method rather than an external input method server.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    impl_ = std::make_unique<impl>(display);
    Display* d = impl_->connection.get();
    const int screen = DefaultScreen(d);
    impl_->window = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, BlackPixel(d, screen),
                                        WhitePixel(d, screen));
    XSetWindowAttributes attributes{};
    // With override-redirect the window manager does not move or reparent the window, so it stays
    // at 0,0 with the requested size.
    attributes.override_redirect = True;
    XChangeWindowAttributes(d, impl_->window, CWOverrideRedirect, &attributes);
    XSelectInput(d, impl_->window,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    impl_->im = XOpenIM(d, nullptr, nullptr, nullptr);
    if (impl_->im == nullptr) throw std::runtime_error("cannot open an input method");
    impl_->ic = XCreateIC(impl_->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          impl_->window, XNFocusWindow, impl_->window, nullptr);
    if (impl_->ic == nullptr) throw std::runtime_error("cannot create an input context");
    // Have Xlib load its copy of the keymap now and ask for keymap change
    // notices, as a long-running client has; a client that loads it lazily
    // during the test could miss a change made just before.
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = d;
    // Looks up a key press of the keycode bound to XK_a. Only the side effect, loading the keymap,
    // matters; the result is ignored.
    probe.keycode = XKeysymToKeycode(d, XK_a);
    char probe_text[8];
    KeySym probe_keysym = NoSymbol;
    XLookupString(&probe, probe_text, sizeof probe_text, &probe_keysym, nullptr);
    XSync(d, False);
    XMapRaised(d, impl_->window);
    XEvent event;
    // Waits for MapNotify because setting input focus on a window that is not yet viewable fails.
    do XWindowEvent(d, impl_->window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
    XSync(d, False);
    // The reader starts last so it does not race the constructor's own XWindowEvent on the same
    // connection. The lambda captures this, which stays valid because the destructor joins the
    // thread.
    impl_->reader = std::thread([this] { impl_->read_events(); });
}

event_recorder::~event_recorder() {
    // The thread must be joined before XDestroyIC, because record_text uses ic on the reader
    // thread.
    impl_->stop = true;
    impl_->reader.join();
    if (!impl_->connection.broken()) {
        XDestroyIC(impl_->ic);
        XCloseIM(impl_->im);
    }
}

void event_recorder::focus() {
    Display* d = impl_->connection.get();
    XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
    XSync(d, False);
}

std::string event_recorder::text() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->text;
}

std::vector<key_event> event_recorder::keys() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->keys;
}

std::vector<button_event> event_recorder::buttons() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->buttons;
}

void event_recorder::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->text.clear();
    impl_->keys.clear();
    impl_->buttons.clear();
}

std::string event_recorder::wait_text(std::size_t length, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // wait_for also returns on timeout, so the caller gets whatever has arrived. For example,
    // waiting for 5 bytes when only "abc" came gives "abc" after the timeout.
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->text.size() >= length; });
    return impl_->text;
}

std::vector<key_event> event_recorder::wait_keys(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->keys.size() >= count; });
    return impl_->keys;
}

std::vector<button_event> event_recorder::wait_buttons(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->buttons.size() >= count; });
    return impl_->buttons;
}

// Each keycode becomes a header word, keycode << 32 | number of keysyms, followed by those
// keysyms. For example, keycode 38 bound to {a, A, NoSymbol, NoSymbol} gives 38 << 32 | 2, then
// the keysyms a and A.
std::vector<unsigned long> keyboard_mapping(const std::string& display) {
    x11::display_connection connection(display.c_str());
    Display* d = connection.get();
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per_keycode);
    std::vector<unsigned long> result;
    for (int kc = 0; kc <= max - min; ++kc) {
        // Trailing NoSymbol entries carry no meaning; compare what is bound.
        std::vector<unsigned long> row(syms + kc * per_keycode, syms + (kc + 1) * per_keycode);
        while (!row.empty() && row.back() == NoSymbol) row.pop_back();
        result.push_back(static_cast<unsigned long>(min + kc) << 32 | row.size());
        result.insert(result.end(), row.begin(), row.end());
    }
    XFree(syms);
    return result;
}

// Opens a fresh connection on each call and gives the pointer's root-window coordinates; the other
// values XQueryPointer fills in are ignored.
std::pair<int, int> pointer_at(const std::string& display) {
    x11::display_connection connection(display.c_str());
    Display* d = connection.get();
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

} // namespace quillmere::x11_testing
