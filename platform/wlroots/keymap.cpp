#include "platform/wlroots/keymap.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace quillmere::wlroots {
namespace {

constexpr const char* BASE_KEYCODES = "evdev+aliases(qwerty)";
constexpr const char* BASE_TYPES = "complete";
constexpr const char* BASE_COMPAT = "complete";
constexpr const char* BASE_SYMBOLS = "pc+us+inet(evdev)";
// Keycodes above this one cannot reach X11 programs that run on the desktop.
constexpr xkb_keycode_t LAST_USABLE_KEYCODE = 255;

struct text_deleter {
    void operator()(char* text) const { std::free(text); }
};

} // namespace

keyboard_map::keyboard_map() {
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context_ == nullptr) throw std::runtime_error("cannot create a keyboard context");
    try {
        compile();
    } catch (...) {
        xkb_context_unref(context_);
        throw;
    }
    // The keycodes the layout leaves empty, highest first.
    const xkb_keycode_t last = std::min(xkb_keymap_max_keycode(keymap_), LAST_USABLE_KEYCODE);
    for (xkb_keycode_t kc = last; kc >= xkb_keymap_min_keycode(keymap_) && kc > 8; --kc)
        if (xkb_keymap_key_get_name(keymap_, kc) != nullptr && xkb_keymap_num_layouts_for_key(keymap_, kc) == 0)
            spare_.push_back(kc);
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
    if (shift != XKB_MOD_INVALID) shift_ = 1u << shift;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_); kc <= xkb_keymap_max_keycode(keymap_); ++kc) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, 0, &syms) == 1 && syms[0] == XKB_KEY_Shift_L) {
            shift_key_ = kc;
            break;
        }
    }
    if (shift_key_ == 0) shift_ = 0;
}

keyboard_map::~keyboard_map() {
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

void keyboard_map::compile() {
    std::string source = std::string("xkb_keymap {\n") + "  xkb_keycodes { include \"" + BASE_KEYCODES +
                         "\" };\n  xkb_types { include \"" + BASE_TYPES + "\" };\n  xkb_compat { include \"" +
                         BASE_COMPAT + "\" };\n  xkb_symbols {\n    include \"" + BASE_SYMBOLS + "\"\n";
    for (const auto& [keycode, keysym] : bound_) {
        char name[64];
        if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) throw std::runtime_error("a keysym has no name");
        source += std::string("    key <") + xkb_keymap_key_get_name(keymap_, keycode) + "> { [ " + name + " ] };\n";
    }
    source += "  };\n};\n";
    xkb_keymap* compiled =
        xkb_keymap_new_from_string(context_, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (compiled == nullptr) throw std::runtime_error("cannot compile the keyboard map");
    std::unique_ptr<char, text_deleter> text(xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!text) {
        xkb_keymap_unref(compiled);
        throw std::runtime_error("cannot write the keyboard map");
    }
    text_ = text.get();
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    keymap_ = compiled;
    found_.clear();
}

std::optional<keystroke> keyboard_map::find(xkb_keysym_t keysym) const {
    if (const auto it = found_.find(keysym); it != found_.end()) return it->second;
    std::optional<keystroke> best;
    int best_cost = INT_MAX;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_); kc <= xkb_keymap_max_keycode(keymap_); ++kc) {
        if (xkb_keymap_num_layouts_for_key(keymap_, kc) == 0) continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, kc, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, level, &syms) != 1 || syms[0] != keysym) continue;
            xkb_mod_mask_t masks[16];
            const std::size_t count = level == 0 ? 1 : xkb_keymap_key_get_mods_for_level(keymap_, kc, 0, level, masks, 16);
            if (level == 0) masks[0] = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if ((masks[i] & ~shift_) != 0) continue; // Shift at most, never a lock
                const int cost = std::popcount(masks[i]) * 1000 + static_cast<int>(kc);
                if (cost < best_cost) {
                    best_cost = cost;
                    best = keystroke{kc, masks[i]};
                }
            }
        }
    }
    found_.emplace(keysym, best);
    return best;
}

bool keyboard_map::bind(const std::vector<xkb_keysym_t>& wanted) {
    // The keysyms still without a key, each once, in order, as many as there
    // are spare keycodes; and the bound ones that those characters use.
    std::vector<xkb_keysym_t> missing;
    std::vector<xkb_keysym_t> needed;
    std::unordered_set<xkb_keysym_t> seen;
    for (const xkb_keysym_t keysym : wanted) {
        if (missing.size() >= spare_.size()) break;
        if (!seen.insert(keysym).second) continue;
        if (std::any_of(bound_.begin(), bound_.end(), [&](const auto& b) { return b.second == keysym; }))
            needed.push_back(keysym);
        else if (!find(keysym))
            missing.push_back(keysym);
    }
    if (missing.empty()) return false;
    if (spare_.empty()) throw std::runtime_error("no spare keycode to type the character");
    // Give back what those characters do not use, then bind as many as fit.
    std::erase_if(bound_, [&](const auto& b) { return std::find(needed.begin(), needed.end(), b.second) == needed.end(); });
    if (bound_.size() >= spare_.size()) bound_.clear();
    for (const xkb_keysym_t keysym : missing) {
        const auto free = std::find_if(spare_.begin(), spare_.end(), [&](xkb_keycode_t kc) {
            return std::none_of(bound_.begin(), bound_.end(), [&](const auto& b) { return b.first == kc; });
        });
        if (free == spare_.end()) break;
        bound_.emplace_back(*free, keysym);
    }
    compile();
    return true;
}

xkb_keycode_t keyboard_map::modifier_key(xkb_mod_mask_t bit) const { return bit == shift_ ? shift_key_ : 0; }

} // namespace quillmere::wlroots
