// UTF-8 decoding for everything that reads text from outside: datagrams,
// typed text and file names.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the character that starts at text[i] (i < text.size()) and moves i
// past it. A maximal ill-formed subsequence (a byte that cannot start a
// character, an overlong form, a surrogate, a value above U+10FFFF, a sequence
// cut short) gives U+FFFD with `well_formed` false, and i moves past that
// subsequence: at least one byte, never into the next character.
inline char32_t next_utf8_character(std::string_view text, std::size_t& i, bool& well_formed) {
    const auto lead = static_cast<unsigned char>(text[i]);
    well_formed = true;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // no overlong forms
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        well_formed = false;
        ++i;
        return REPLACEMENT_CHARACTER;
    }
    std::size_t used = 1;
    for (; used < length; ++used) {
        if (i + used >= text.size()) {
            well_formed = false;
            break;
        }
        const auto byte = static_cast<unsigned char>(text[i + used]);
        if (byte < (used == 1 ? low : 0x80) || byte > (used == 1 ? high : 0xBF)) {
            well_formed = false;
            break;
        }
        value = (value << 6) | (byte & 0x3F);
    }
    i += used;
    return well_formed ? value : REPLACEMENT_CHARACTER;
}

// Whether `text` is well-formed UTF-8 as a whole.
inline bool is_valid_utf8(std::string_view text) {
    bool well_formed = true;
    for (std::size_t i = 0; i < text.size() && well_formed;) next_utf8_character(text, i, well_formed);
    return well_formed;
}

} // namespace quillmere
