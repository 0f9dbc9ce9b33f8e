// The input facility on X11: XTest events over one owned display connection,
// serialized by a mutex inside the facility.
#include "platform/input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop_choice.h"
#include "platform/x11/display.h"
#include "platform/x11/key_names.h"

namespace quillmere {
namespace x11 {
namespace {

// How long a temporary binding of a spare keycode stays after the call that
// typed with it before the keymap is restored. X clients look a keystroke's
// keysym up in their own copy of the keymap, which they fetch from the server
// only when they handle the mapping change: a binding removed at once would be
// gone before a busy client looks it up, and the character would be lost.
constexpr auto SPARE_BINDING_SETTLE = std::chrono::milliseconds(1000);

// One keystroke: a keycode and the real modifiers that must be down with it.
struct keystroke {
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
};

// A snapshot of the server's keymap and the keyboard's current group.
class keymap {
public:
    explicit keymap(Display* display) {
        desc_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
        if (desc_ == nullptr) throw std::runtime_error("cannot read the keyboard map");
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) group_ = state.group;
        find_modifier_keys();
    }
    ~keymap() { XkbFreeKeyboard(desc_, 0, True); }
    keymap(const keymap&) = delete;
    keymap& operator=(const keymap&) = delete;

    // The keystroke that gives `keysym` in the current group with Shift and/or
    // the third-level modifier alone, skipping keycodes in `skip`.
    std::optional<keystroke> find(KeySym keysym, const std::set<KeyCode>& skip) const {
        std::optional<keystroke> best;
        int best_cost = INT_MAX;
        for (int kc = desc_->min_key_code; kc <= desc_->max_key_code; ++kc) {
            if (skip.count(static_cast<KeyCode>(kc)) != 0) continue;
            const int groups = XkbKeyNumGroups(desc_, kc);
            if (groups == 0) continue;
            const int group = group_ % groups;
            const int width = XkbKeyGroupWidth(desc_, kc, group);
            for (int level = 0; level < width; ++level) {
                if (XkbKeySymEntry(desc_, kc, level, group) != keysym) continue;
                const auto mods = modifiers_for_level(kc, group, level);
                if (!mods) continue;
                const int cost = std::popcount(*mods) * 1000 + kc;
                if (cost < best_cost) {
                    best_cost = cost;
                    best = keystroke{static_cast<KeyCode>(kc), *mods};
                }
            }
        }
        return best;
    }

    // A keycode with no keysyms and no modifier: free for a temporary binding.
    std::optional<KeyCode> find_spare(const std::set<KeyCode>& taken) const {
        for (int kc = desc_->max_key_code; kc >= desc_->min_key_code; --kc) {
            if (kc > 255 || taken.count(static_cast<KeyCode>(kc)) != 0) continue;
            if (desc_->map->modmap != nullptr && desc_->map->modmap[kc] != 0) continue;
            bool empty = true;
            const int count = XkbKeyNumSyms(desc_, kc);
            for (int i = 0; i < count && empty; ++i) empty = XkbKeySymsPtr(desc_, kc)[i] == NoSymbol;
            if (empty) return static_cast<KeyCode>(kc);
        }
        return std::nullopt;
    }

    // Whether `keycode` gives `keysym` at some level of the current group.
    bool holds(KeyCode keycode, KeySym keysym) const {
        const int kc = keycode;
        if (kc < desc_->min_key_code || kc > desc_->max_key_code) return false;
        const int groups = XkbKeyNumGroups(desc_, kc);
        if (groups == 0) return false;
        const int group = group_ % groups;
        for (int level = 0; level < XkbKeyGroupWidth(desc_, kc, group); ++level)
            if (XkbKeySymEntry(desc_, kc, level, group) == keysym) return true;
        return false;
    }

    // The keycode to press for each real modifier bit, 0 when there is none.
    KeyCode modifier_key(unsigned int bit) const { return modifier_keys_[std::countr_zero(bit) & 7]; }

private:
    XkbDescPtr desc_ = nullptr;
    int group_ = 0;
    unsigned int allowed_ = ShiftMask; // Shift and the third-level modifier, never locks
    KeyCode modifier_keys_[8] = {};

    KeySym level0(int kc) const {
        return XkbKeyNumGroups(desc_, kc) > 0 ? XkbKeySymEntry(desc_, kc, 0, 0) : NoSymbol;
    }

    void find_modifier_keys() {
        if (desc_->map->modmap == nullptr) return;
        for (int kc = desc_->min_key_code; kc <= desc_->max_key_code; ++kc) {
            const unsigned int mods = desc_->map->modmap[kc];
            const KeySym sym = level0(kc);
            if ((mods & ShiftMask) != 0 && (sym == XK_Shift_L || sym == XK_Shift_R) && modifier_keys_[0] == 0)
                modifier_keys_[0] = static_cast<KeyCode>(kc);
            if (sym == XK_ISO_Level3_Shift && mods != 0 && (mods & ~(Mod3Mask | Mod4Mask | Mod5Mask)) == 0) {
                const unsigned int bit = 1u << std::countr_zero(mods);
                if (modifier_keys_[std::countr_zero(bit)] == 0) modifier_keys_[std::countr_zero(bit)] = static_cast<KeyCode>(kc);
                allowed_ |= bit;
            }
        }
        if (modifier_keys_[0] == 0) allowed_ &= ~static_cast<unsigned int>(ShiftMask);
    }

    // The fewest allowed real modifiers that select `level` of a key, if any.
    std::optional<unsigned int> modifiers_for_level(int kc, int group, int level) const {
        if (level == 0) return 0u;
        const XkbKeyTypePtr type = XkbKeyKeyType(desc_, kc, group);
        std::optional<unsigned int> best;
        for (int i = 0; i < type->map_count; ++i) {
            const XkbKTMapEntryRec& entry = type->map[i];
            if (!entry.active || entry.level != level) continue;
            const unsigned int mods = entry.mods.mask;
            if ((mods & ~allowed_) != 0) continue;
            if (!best || std::popcount(mods) < std::popcount(*best)) best = mods;
        }
        return best;
    }
};

class x11_input final : public input_facility {
public:
    x11_input() {
        Display* d = display_.get();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
            throw std::runtime_error("the X server has no XTEST extension");
        int opcode = 0, xkb_event = 0, xkb_error = 0;
        major = XkbMajorVersion;
        minor = XkbMinorVersion;
        if (!XkbQueryExtension(d, &opcode, &xkb_event, &xkb_error, &major, &minor))
            throw std::runtime_error("the X server has no XKEYBOARD extension");
        // XTest events must not wait behind a grab of another client.
        XTestGrabControl(d, True);
        XFlush(d);
        restorer_ = std::thread([this] { restore_spares_when_due(); });
    }

    ~x11_input() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        restore_due_.notify_all();
        restorer_.join();
        // Whatever is still bound goes back now.
        std::lock_guard lock(mutex_);
        for (const auto& binding : pending_) restore_spare(binding.keycode);
        if (!display_.broken()) XSync(display_.get(), False);
        if (display_.broken()) {
            // Never close a lost connection: keep it, unclosed, until the process ends.
            static std::mutex lost_mutex;
            static auto* const lost_connections = new std::vector<std::unique_ptr<display_connection>>;
            std::lock_guard lost(lost_mutex);
            lost_connections->push_back(std::move(display_owner_));
        }
    }

    screen_point screen_size() override {
        std::lock_guard lock(mutex_);
        check_usable();
        Display* d = display_.get();
        return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    }

    screen_point pointer_position() override {
        std::lock_guard lock(mutex_);
        check_usable();
        Display* d = display_.get();
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned int mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
        display_.check();
        return {root_x, root_y};
    }

    void move_pointer(double x, double y) override {
        if (!std::isfinite(x) || !std::isfinite(y)) throw std::invalid_argument("pointer position is not finite");
        const auto whole = [](double v) {
            return static_cast<int>(std::clamp(std::floor(v), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
        };
        std::lock_guard lock(mutex_);
        check_usable();
        Display* d = display_.get();
        XTestFakeMotionEvent(d, DefaultScreen(d), whole(x), whole(y), CurrentTime);
        flush();
    }

    void click() override { click_button(Button1); }
    void right_click() override { click_button(Button3); }

    void button_down() override { button_event(Button1, True); }
    void button_up() override { button_event(Button1, False); }

    void release_all() noexcept override {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        if (display_.broken()) return;
        Display* d = display_.get();
        // Keys go down and up within one hold of the mutex, so none is down
        // now; only the left button stays down between calls.
        if (left_button_down_) XTestFakeButtonEvent(d, Button1, False, CurrentTime);
        left_button_down_ = false;
        // Every spare keycode bound, by a call still typing or waiting for the
        // restorer, gets its empty mapping back now.
        while (!bound_spares_.empty()) restore_spare(*bound_spares_.begin());
        pending_.clear();
        XSync(d, False);
    }

    void type_text(std::string_view utf8) override {
        const std::vector<KeySym> keysyms = keysyms_of_text(utf8); // throws before anything is typed
        // Texts are typed one after another; pointer calls still come in
        // between characters.
        std::lock_guard typing(typing_mutex_);
        spare_bindings spares(*this);
        std::optional<keymap> map;
        for (std::size_t i = 0; i < keysyms.size(); ++i) {
            const KeySym keysym = keysyms[i];
            // One character at a time, so pointer moves can come in between.
            std::lock_guard lock(mutex_);
            check_usable();
            if (!map) map.emplace(display_.get());
            if (spares.find(keysym) == 0 && !missing_keysyms({keysym}, *map).empty()) {
                // Bind what the rest of the text lacks in one go.
                const std::vector<KeySym> rest(keysyms.begin() + static_cast<std::ptrdiff_t>(i), keysyms.end());
                spares.bind_all(missing_keysyms(rest, *map), *map);
            }
            held_keys held(*this);
            press_stroke(held, stroke_for(keysym, *map, spares), *map);
            held.release_all();
            flush();
        }
    }

    void press_key(std::string_view name) override { press_combination({std::string(name)}); }

    void press_combination(const std::vector<std::string>& names) override {
        std::vector<KeySym> keysyms;
        for (const auto& name : names) {
            const auto key = find_named_key(name);
            if (!key) throw std::invalid_argument("unknown key name: " + name);
            if (!key->no_op) keysyms.push_back(key->keysym);
        }
        std::lock_guard typing(typing_mutex_);
        spare_bindings spares(*this); // handed to the restorer after the lock below is released
        std::lock_guard lock(mutex_);
        check_usable();
        if (keysyms.empty()) return;
        const keymap map(display_.get());
        held_keys held(*this);
        for (const KeySym keysym : keysyms) press_stroke(held, stroke_for(keysym, map, spares), map);
        held.release_all(); // in reverse order of pressing
        flush();
    }

private:
    // A spare keycode bound to a keysym by a call that has ended, waiting to
    // be given back its empty mapping.
    struct pending_binding {
        KeySym keysym = NoSymbol;
        KeyCode keycode = 0;
        std::chrono::steady_clock::time_point due;
    };

    // Closing a connection whose server has gone blocks in Xlib, so a broken
    // one is left open when the facility goes (see the destructor).
    std::unique_ptr<display_connection> display_owner_ = std::make_unique<display_connection>();
    display_connection& display_ = *display_owner_;
    std::mutex typing_mutex_; // one keyboard call at a time; taken before mutex_
    std::mutex mutex_;         // every use of the display connection
    std::set<KeyCode> bound_spares_;        // bound by a running call or pending restore
    std::vector<pending_binding> pending_;  // oldest first
    std::condition_variable restore_due_;
    bool stopping_ = false;
    bool ended_ = false;             // release_all() ran: no more input
    bool left_button_down_ = false;  // pressed by button_down(), not released since
    std::thread restorer_;

    // Must hold mutex_: throws when the display is lost or input has ended.
    void check_usable() const {
        if (ended_) throw std::runtime_error("input has ended");
        display_.check();
    }

    // Must hold mutex_.
    void restore_spare(KeyCode keycode) {
        if (!display_.broken()) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_.get(), keycode, 1, &none, 1);
        }
        bound_spares_.erase(keycode);
    }

    // The restorer thread: gives pending keycodes their empty mapping back once
    // they are due, all due ones at once and never while a keyboard call runs
    // (clients cope badly with mapping changes between its keystrokes).
    void restore_spares_when_due() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                restore_due_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
                if (stopping_) return;
                const auto due = pending_.front().due;
                if (std::chrono::steady_clock::now() < due) {
                    restore_due_.wait_until(lock, due);
                    continue;
                }
            }
            std::lock_guard typing(typing_mutex_);
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            while (!pending_.empty() && pending_.front().due <= now) {
                restore_spare(pending_.front().keycode);
                pending_.erase(pending_.begin());
            }
            if (!display_.broken()) XFlush(display_.get());
        }
    }

    void flush() {
        XFlush(display_.get());
        display_.check();
    }

    void click_button(unsigned int button) {
        std::lock_guard lock(mutex_);
        check_usable();
        Display* d = display_.get();
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
        if (button == Button1) left_button_down_ = false;
        flush();
    }

    void button_event(unsigned int button, Bool press) {
        std::lock_guard lock(mutex_);
        check_usable();
        XTestFakeButtonEvent(display_.get(), button, press, CurrentTime);
        if (button == Button1) left_button_down_ = press == True;
        flush();
    }

    // Keys this call pressed; each one is released, last pressed first, on
    // every path. Used with the facility's mutex held.
    class held_keys {
    public:
        explicit held_keys(x11_input& owner) : owner_(owner) {}
        ~held_keys() { release_all(); }
        held_keys(const held_keys&) = delete;
        held_keys& operator=(const held_keys&) = delete;

        bool holds(KeyCode keycode) const {
            return std::find(keys_.begin(), keys_.end(), keycode) != keys_.end();
        }
        void press(KeyCode keycode) {
            if (holds(keycode)) return;
            owner_.display_.check();
            keys_.push_back(keycode);
            XTestFakeKeyEvent(owner_.display_.get(), keycode, True, CurrentTime);
        }
        void release_all() {
            while (!keys_.empty()) {
                const KeyCode keycode = keys_.back();
                keys_.pop_back();
                if (!owner_.display_.broken()) XTestFakeKeyEvent(owner_.display_.get(), keycode, False, CurrentTime);
            }
        }

    private:
        x11_input& owner_;
        std::vector<KeyCode> keys_;
    };

    // Spare keycodes that one call bound to keysyms missing from the keymap.
    // When the call ends, on every path, its bindings are handed to the
    // restorer, which gives each keycode back its empty mapping once clients
    // have had time to look the keystrokes up (or at once when the facility
    // goes). Bindings are made with the facility's mutex held; the destructor
    // takes the mutex itself.
    class spare_bindings {
    public:
        explicit spare_bindings(x11_input& owner) : owner_(owner) {}
        ~spare_bindings() {
            if (bound_.empty() && recycled_.empty()) return;
            const auto due = std::chrono::steady_clock::now() + SPARE_BINDING_SETTLE;
            {
                std::lock_guard lock(owner_.mutex_);
                if (owner_.ended_) return; // release_all() gave every keycode back
                for (const auto& [keysym, keycode] : bound_) owner_.pending_.push_back({keysym, keycode, due});
                for (const KeyCode keycode : recycled_) owner_.pending_.push_back({NoSymbol, keycode, due});
                if (!owner_.display_.broken()) XFlush(owner_.display_.get());
            }
            owner_.restore_due_.notify_all();
        }
        spare_bindings(const spare_bindings&) = delete;
        spare_bindings& operator=(const spare_bindings&) = delete;

        // The keycode bound to `keysym` by this call, or 0.
        KeyCode find(KeySym keysym) const {
            for (const auto& [sym, keycode] : bound_)
                if (sym == keysym) return keycode;
            return 0;
        }

        KeyCode bind(KeySym keysym, const keymap& map) {
            bind_all({keysym}, map);
            return find(keysym);
        }

        // Binds as many of `keysyms` (distinct, not yet bound) as there are
        // spare keycodes, with one mapping change per run of neighbouring
        // keycodes, so that clients refresh their keymap once rather than once
        // per character. Binds at least the first one or throws.
        void bind_all(const std::vector<KeySym>& keysyms, const keymap& map) {
            auto& pending = owner_.pending_;
            std::vector<std::pair<KeyCode, KeySym>> changes;
            bool waited = false;
            for (const KeySym keysym : keysyms) {
                if (find(keysym) != 0) continue;
                // Still bound from an earlier call: keep using it.
                auto same = std::find_if(pending.begin(), pending.end(),
                                         [&](const pending_binding& p) { return p.keysym == keysym; });
                if (same != pending.end()) {
                    const KeyCode keycode = same->keycode;
                    pending.erase(same);
                    bound_.emplace_back(keysym, keycode);
                    // A new keymap (a layout change) may have replaced the binding.
                    if (!map.holds(keycode, keysym)) changes.emplace_back(keycode, keysym);
                    continue;
                }
                KeyCode keycode = 0;
                if (!recycled_.empty()) {
                    keycode = recycled_.back();
                    recycled_.pop_back();
                } else if (const auto spare = map.find_spare(owner_.bound_spares_)) {
                    keycode = *spare;
                    owner_.bound_spares_.insert(keycode);
                } else if (!pending.empty()) {
                    keycode = pending.front().keycode; // the oldest binding of an ended call
                    pending.erase(pending.begin());
                } else if (!changes.empty() || waited) {
                    break; // the rest waits for a later batch
                } else if (!bound_.empty()) {
                    // Every spare keycode holds a character of this call: give
                    // clients time to look them up, then bind them again.
                    XFlush(owner_.display_.get());
                    std::this_thread::sleep_for(SPARE_BINDING_SETTLE);
                    for (const auto& binding : bound_) recycled_.push_back(binding.second);
                    bound_.clear();
                    waited = true;
                    keycode = recycled_.back();
                    recycled_.pop_back();
                } else {
                    throw std::runtime_error("no spare keycode to type the character");
                }
                bound_.emplace_back(keysym, keycode);
                changes.emplace_back(keycode, keysym);
            }
            std::sort(changes.begin(), changes.end());
            for (std::size_t i = 0; i < changes.size();) {
                std::size_t j = i + 1;
                while (j < changes.size() && changes[j].first == changes[j - 1].first + 1) ++j;
                std::vector<KeySym> syms;
                for (std::size_t k = i; k < j; ++k) syms.insert(syms.end(), {changes[k].second, changes[k].second});
                XChangeKeyboardMapping(owner_.display_.get(), changes[i].first, 2, syms.data(),
                                       static_cast<int>(j - i));
                i = j;
            }
        }

    private:
        x11_input& owner_;
        std::vector<std::pair<KeySym, KeyCode>> bound_;
        std::vector<KeyCode> recycled_; // this call's keycodes free to bind again
    };

    keystroke stroke_for(KeySym keysym, const keymap& map, spare_bindings& spares) {
        if (const KeyCode bound = spares.find(keysym)) return keystroke{bound, 0};
        if (auto stroke = map.find(keysym, bound_spares_)) return *stroke;
        if (keysym >= 0x01000000UL) {
            const auto legacy = legacy_keysym_for_character(static_cast<char32_t>(keysym - 0x01000000UL));
            if (legacy != 0)
                if (auto stroke = map.find(legacy, bound_spares_)) return *stroke;
        }
        return keystroke{spares.bind(keysym, map), 0};
    }

    // The keysyms of `keysyms` that the keymap lacks, each once, in order.
    std::vector<KeySym> missing_keysyms(const std::vector<KeySym>& keysyms, const keymap& map) const {
        std::vector<KeySym> missing;
        for (const KeySym keysym : keysyms) {
            if (std::find(missing.begin(), missing.end(), keysym) != missing.end()) continue;
            if (map.find(keysym, bound_spares_)) continue;
            if (keysym >= 0x01000000UL) {
                const auto legacy = legacy_keysym_for_character(static_cast<char32_t>(keysym - 0x01000000UL));
                if (legacy != 0 && map.find(legacy, bound_spares_)) continue;
            }
            missing.push_back(keysym);
        }
        return missing;
    }

    static void press_stroke(held_keys& held, const keystroke& stroke, const keymap& map) {
        // Modifiers first (Shift, then the third level), then the key itself.
        for (unsigned int bit = ShiftMask; bit <= Mod5Mask; bit <<= 1) {
            if ((stroke.modifiers & bit) == 0) continue;
            const KeyCode modifier = map.modifier_key(bit);
            if (modifier == 0) throw std::runtime_error("no key for a needed modifier");
            held.press(modifier);
        }
        held.press(stroke.keycode);
    }

    static std::vector<KeySym> keysyms_of_text(std::string_view utf8) {
        std::vector<KeySym> keysyms;
        for (const char32_t cp : x11::characters_to_type(utf8)) {
            keysyms.push_back(keysym_for_character(cp));
        }
        return keysyms;
    }
};

// Writing to an X server that has gone away must fail the call, not end the
// process with SIGPIPE.
void ignore_broken_pipes() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

} // namespace
} // namespace x11

std::unique_ptr<input_facility> x11::open_input_facility() {
    x11::ignore_broken_pipes();
    return std::make_unique<x11::x11_input>();
}

} // namespace quillmere
