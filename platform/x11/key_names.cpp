#include "platform/x11/key_names.h"

#include "platform/utf8.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

namespace quillmere::x11 {
namespace {

using name_table = std::unordered_map<std::string_view, unsigned long>;

const name_table& vocabulary() {
    static const name_table table = [] {
        name_table t = {
            {"enter", XK_Return}, {"return", XK_Return}, {"tab", XK_Tab}, {"space", XK_space},
            {"backspace", XK_BackSpace}, {"esc", XK_Escape}, {"escape", XK_Escape},
            {"del", XK_Delete}, {"delete", XK_Delete}, {"insert", XK_Insert}, {"home", XK_Home},
            {"end", XK_End}, {"pageup", XK_Page_Up}, {"pgup", XK_Page_Up}, {"pagedown", XK_Page_Down},
            {"pgdn", XK_Page_Down}, {"left", XK_Left}, {"up", XK_Up}, {"right", XK_Right},
            {"down", XK_Down}, {"shift", XK_Shift_L}, {"shiftleft", XK_Shift_L},
            {"shiftright", XK_Shift_R}, {"ctrl", XK_Control_L}, {"ctrlleft", XK_Control_L},
            {"ctrlright", XK_Control_R}, {"alt", XK_Alt_L}, {"altleft", XK_Alt_L},
            {"altright", XK_Alt_R}, {"win", XK_Super_L}, {"winleft", XK_Super_L},
            {"winright", XK_Super_R}, {"command", XK_Super_L}, {"option", XK_Alt_L},
            {"optionleft", XK_Alt_L}, {"optionright", XK_Alt_R}, {"apps", XK_Menu},
            {"capslock", XK_Caps_Lock}, {"numlock", XK_Num_Lock}, {"scrolllock", XK_Scroll_Lock},
            {"pause", XK_Pause}, {"print", XK_Print}, {"printscreen", XK_Print},
            {"prntscrn", XK_Print}, {"prtsc", XK_Print}, {"prtscr", XK_Print},
            {"select", XK_Select}, {"execute", XK_Execute}, {"help", XK_Help}, {"clear", XK_Clear},
            {"multiply", XK_KP_Multiply}, {"add", XK_KP_Add}, {"separator", XK_KP_Separator},
            {"subtract", XK_KP_Subtract}, {"decimal", XK_KP_Decimal}, {"divide", XK_KP_Divide},
            {"volumemute", XF86XK_AudioMute}, {"volumedown", XF86XK_AudioLowerVolume},
            {"volumeup", XF86XK_AudioRaiseVolume}, {"playpause", XF86XK_AudioPlay},
            {"stop", XF86XK_AudioStop}, {"prevtrack", XF86XK_AudioPrev},
            {"nexttrack", XF86XK_AudioNext}, {"browserback", XF86XK_Back},
            {"browserforward", XF86XK_Forward}, {"browserrefresh", XF86XK_Refresh},
            {"browserstop", XF86XK_Stop}, {"browsersearch", XF86XK_Search},
            {"browserfavorites", XF86XK_Favorites}, {"browserhome", XF86XK_HomePage},
            {"launchmail", XF86XK_Mail}, {"launchmediaselect", XF86XK_AudioMedia},
            {"sleep", XF86XK_Sleep}, {"kanji", XK_Kanji}, {"convert", XK_Henkan},
            {"nonconvert", XK_Muhenkan}, {"kana", XK_Kana_Lock}, {"hangul", XK_Hangul},
            {"hanja", XK_Hangul_Hanja}, {"junja", XK_Hangul_Jeonja}, {"modechange", XK_Mode_switch},
            {"yen", XK_yen},
            // Aliases other remote apps send.
            {"control", XK_Control_L}, {"cmd", XK_Super_L}, {"meta", XK_Super_L},
            {"windows", XK_Super_L}, {"menu", XK_Menu}, {"back", XK_BackSpace},
            {"prior", XK_Page_Up}, {"next", XK_Page_Down}, {"pgdown", XK_Page_Down},
            {"mute", XF86XK_AudioMute}, {"medianext", XF86XK_AudioNext},
            {"mediaprevious", XF86XK_AudioPrev}, {"mediastop", XF86XK_AudioStop},
            {"mediaplaypause", XF86XK_AudioPlay},
            // Names with no key on a desktop: accepted, nothing pressed.
            {"fn", NoSymbol}, {"launchapp1", NoSymbol}, {"launchapp2", NoSymbol},
            {"accept", NoSymbol}, {"final", NoSymbol},
        };
        static const char* const keypad[] = {"num0", "num1", "num2", "num3", "num4",
                                             "num5", "num6", "num7", "num8", "num9"};
        for (int i = 0; i < 10; ++i) t.emplace(keypad[i], XK_KP_0 + i);
        static const char* const functions[] = {"f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",
                                                "f9",  "f10", "f11", "f12", "f13", "f14", "f15", "f16",
                                                "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24"};
        for (int i = 0; i < 24; ++i) t.emplace(functions[i], XK_F1 + i);
        return t;
    }();
    return table;
}

} // namespace

std::optional<named_key> find_named_key(std::string_view name) {
    if (name.size() == 1) {
        const auto c = static_cast<unsigned char>(name[0]);
        if (c == '\t') return named_key{XK_Tab};
        if (c == '\n' || c == '\r') return named_key{XK_Return};
        if (c >= 0x20 && c <= 0x7e) return named_key{c}; // printable ASCII keysyms equal the character
    }
    const auto& table = vocabulary();
    if (const auto it = table.find(name); it != table.end()) {
        return named_key{it->second, it->second == NoSymbol};
    }
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    const KeySym keysym = XStringToKeysym(std::string(name).c_str());
    if (keysym == NoSymbol) return std::nullopt;
    return named_key{keysym};
}

unsigned long keysym_for_character(char32_t character) {
    if (character == U'\n' || character == U'\r') return XK_Return;
    if (character == U'\t') return XK_Tab;
    if (character == 0x08) return XK_BackSpace;
    if (character == 0x1b) return XK_Escape;
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) return character;
    return 0x01000000UL + character;
}

unsigned long legacy_keysym_for_character(char32_t character) {
    // The currency block keeps legacy keysyms equal to its code points
    // (EcuSign .. EuroSign), which keymaps use for these keys.
    if (character >= 0x20a0 && character <= 0x20ac) return character;
    return 0;
}

std::u32string characters_to_type(std::string_view utf8) {
    std::u32string characters;
    std::size_t i = 0;
    while (i < utf8.size()) {
        bool well_formed = true;
        const char32_t cp = next_utf8_character(utf8, i, well_formed);
        if (!well_formed) throw std::invalid_argument("text is not UTF-8");
        if (cp == U'\r' && i < utf8.size() && utf8[i] == '\n') continue; // "\r\n" is one line end
        const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        if (control && cp != U'\n' && cp != U'\r' && cp != U'\t' && cp != 0x08 && cp != 0x1B)
            throw std::invalid_argument("text holds a control character that has no key");
        characters.push_back(cp);
    }
    return characters;
}

} // namespace quillmere::x11
