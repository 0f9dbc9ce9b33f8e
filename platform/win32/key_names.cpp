#include "key_names.h"

#include <windows.h>

#include <array>
#include <string>

namespace quillmere::win32 {
namespace {

struct key_entry {
    std::string_view name;
    unsigned short code;
    bool extended;
};

// Keys that share their scan code with a numeric-keypad key, or sit on the
// second half of the keyboard, are extended keys.
constexpr std::array NAMED_KEYS = std::to_array<key_entry>({
    {"enter", VK_RETURN, false}, {"return", VK_RETURN, false}, {"tab", VK_TAB, false},
    {"space", VK_SPACE, false}, {"backspace", VK_BACK, false}, {"back", VK_BACK, false},
    {"esc", VK_ESCAPE, false}, {"escape", VK_ESCAPE, false}, {"del", VK_DELETE, true},
    {"delete", VK_DELETE, true}, {"insert", VK_INSERT, true}, {"home", VK_HOME, true}, {"end", VK_END, true},
    {"pageup", VK_PRIOR, true}, {"pgup", VK_PRIOR, true}, {"prior", VK_PRIOR, true},
    {"pagedown", VK_NEXT, true}, {"pgdn", VK_NEXT, true}, {"pgdown", VK_NEXT, true}, {"next", VK_NEXT, true},
    {"left", VK_LEFT, true}, {"up", VK_UP, true}, {"right", VK_RIGHT, true}, {"down", VK_DOWN, true},
    {"shift", VK_LSHIFT, false}, {"shiftleft", VK_LSHIFT, false}, {"shiftright", VK_RSHIFT, false},
    {"ctrl", VK_LCONTROL, false}, {"control", VK_LCONTROL, false}, {"ctrlleft", VK_LCONTROL, false},
    {"ctrlright", VK_RCONTROL, true}, {"alt", VK_LMENU, false}, {"altleft", VK_LMENU, false},
    {"altright", VK_RMENU, true}, {"option", VK_LMENU, false}, {"optionleft", VK_LMENU, false},
    {"optionright", VK_RMENU, true}, {"win", VK_LWIN, true}, {"winleft", VK_LWIN, true},
    {"winright", VK_RWIN, true}, {"command", VK_LWIN, true}, {"cmd", VK_LWIN, true}, {"meta", VK_LWIN, true},
    {"windows", VK_LWIN, true}, {"apps", VK_APPS, true}, {"menu", VK_APPS, true},
    {"capslock", VK_CAPITAL, false}, {"numlock", VK_NUMLOCK, true}, {"scrolllock", VK_SCROLL, false},
    {"pause", VK_PAUSE, false}, {"print", VK_SNAPSHOT, true}, {"printscreen", VK_SNAPSHOT, true},
    {"prntscrn", VK_SNAPSHOT, true}, {"prtsc", VK_SNAPSHOT, true}, {"prtscr", VK_SNAPSHOT, true},
    {"select", VK_SELECT, false}, {"execute", VK_EXECUTE, false}, {"help", VK_HELP, false},
    {"clear", VK_CLEAR, false},
    {"num0", VK_NUMPAD0, false}, {"num1", VK_NUMPAD1, false}, {"num2", VK_NUMPAD2, false},
    {"num3", VK_NUMPAD3, false}, {"num4", VK_NUMPAD4, false}, {"num5", VK_NUMPAD5, false},
    {"num6", VK_NUMPAD6, false}, {"num7", VK_NUMPAD7, false}, {"num8", VK_NUMPAD8, false},
    {"num9", VK_NUMPAD9, false}, {"multiply", VK_MULTIPLY, false}, {"add", VK_ADD, false},
    {"separator", VK_SEPARATOR, false}, {"subtract", VK_SUBTRACT, false}, {"decimal", VK_DECIMAL, false},
    {"divide", VK_DIVIDE, true},
    {"volumemute", VK_VOLUME_MUTE, true}, {"mute", VK_VOLUME_MUTE, true},
    {"volumedown", VK_VOLUME_DOWN, true}, {"volumeup", VK_VOLUME_UP, true},
    {"playpause", VK_MEDIA_PLAY_PAUSE, true}, {"mediaplaypause", VK_MEDIA_PLAY_PAUSE, true},
    {"stop", VK_MEDIA_STOP, true}, {"mediastop", VK_MEDIA_STOP, true},
    {"prevtrack", VK_MEDIA_PREV_TRACK, true}, {"mediaprevious", VK_MEDIA_PREV_TRACK, true},
    {"nexttrack", VK_MEDIA_NEXT_TRACK, true}, {"medianext", VK_MEDIA_NEXT_TRACK, true},
    {"browserback", VK_BROWSER_BACK, true}, {"browserforward", VK_BROWSER_FORWARD, true},
    {"browserrefresh", VK_BROWSER_REFRESH, true}, {"browserstop", VK_BROWSER_STOP, true},
    {"browsersearch", VK_BROWSER_SEARCH, true}, {"browserfavorites", VK_BROWSER_FAVORITES, true},
    {"browserhome", VK_BROWSER_HOME, true}, {"launchmail", VK_LAUNCH_MAIL, true},
    {"launchmediaselect", VK_LAUNCH_MEDIA_SELECT, true}, {"sleep", VK_SLEEP, false},
    {"kanji", VK_KANJI, false}, {"convert", VK_CONVERT, false}, {"nonconvert", VK_NONCONVERT, false},
    {"kana", VK_KANA, false}, {"hangul", VK_HANGUL, false}, {"hanja", VK_HANJA, false},
    {"junja", VK_JUNJA, false}, {"modechange", VK_MODECHANGE, false},
});

// Names with no key on a desktop: accepted, nothing pressed.
constexpr std::array NO_OP_KEYS = std::to_array<std::string_view>({"fn", "launchapp1", "launchapp2", "accept", "final"});

std::optional<virtual_key> function_key(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name[0] != 'f') return std::nullopt;
    int number = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 24 || name[1] == '0') return std::nullopt;
    return virtual_key{static_cast<unsigned short>(VK_F1 + number - 1)};
}

// A printable character through the current keyboard layout.
std::optional<virtual_key> character_key(char c) {
    if (c == '\t') return virtual_key{VK_TAB};
    if (c == '\n' || c == '\r') return virtual_key{VK_RETURN};
    if (c == ' ') return virtual_key{VK_SPACE};
    if (c < '!' || c > '~') return std::nullopt;
    // The layout of the window that receives the keys, not this thread's.
    HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(GetForegroundWindow(), nullptr));
    SHORT scan = VkKeyScanExW(static_cast<WCHAR>(c), layout);
    if (scan == -1) return std::nullopt;
    // Only Shift is pressed for the caller; a character that needs Ctrl or
    // Alt (AltGr) in this layout is typed as text instead (see the facility).
    if ((HIBYTE(scan) & ~1) != 0) return std::nullopt;
    return virtual_key{LOBYTE(scan), false, (HIBYTE(scan) & 1) != 0};
}

} // namespace

std::optional<virtual_key> find_named_key(std::string_view name) {
    if (name.size() == 1) return character_key(name[0]);
    for (const auto& key : NAMED_KEYS)
        if (key.name == name) return virtual_key{key.code, key.extended};
    for (auto no_op : NO_OP_KEYS)
        if (no_op == name) return virtual_key{0, false, false, true};
    if (name == "yen") return std::nullopt; // no virtual key; typed as text by the facility
    return function_key(name);
}

} // namespace quillmere::win32
