// The key vocabulary of the input facility: key names as tablet apps send
// them, mapped to X11 keysyms. Include only inside platform/x11.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::x11 {

struct named_key {
    unsigned long keysym = 0; // an X11 KeySym; 0 (NoSymbol) for a name that does nothing
    bool no_op = false;       // a key that no desktop has ("fn", ...): accepted, nothing pressed
};

// The keysym for a key name: a single character (printable ASCII, "\t", "\n",
// "\r", " "), a name of the vocabulary or one of its aliases (lower case,
// exactly as written), or else any X11 keysym name. Gives nothing for a name
// that maps to nothing. Callable from any thread.
std::optional<named_key> find_named_key(std::string_view name);

// The keysym that types one Unicode character: Latin-1 as itself, line feed
// as Return, tab as Tab, other characters as 0x01000000 + the code point (the
// keymap lookup also accepts the legacy keysyms of those characters).
unsigned long keysym_for_character(char32_t character);

// A legacy keysym that stands for `character` besides its Unicode keysym
// (for instance EuroSign for U+20AC), or 0 when there is none.
unsigned long legacy_keysym_for_character(char32_t character);

// The characters of a UTF-8 text to type, "\r\n" as one line end. Throws
// std::invalid_argument when the text is not UTF-8 or holds a control
// character that has no key, so nothing of it is typed.
std::u32string characters_to_type(std::string_view utf8);

} // namespace quillmere::x11
