// The safe file-name reducer and the recognition of runnable files.
#include "platform/files.h"
#include "platform/runnable_extensions.h"
#include "platform/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

namespace {

// This is a budget in bytes of UTF-8 text, not in characters; cap_length counts each character by
// its encoded length.
constexpr std::size_t MAX_NAME_BYTES = 255;

// Decodes UTF-8; each maximal ill-formed subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    bool well_formed = true;
    // next_utf8_character advances i past each character it returns, so the loop ends once the
    // text is used up.
    for (std::size_t i = 0; i < text.size();) out.push_back(next_utf8_character(text, i, well_formed));
    return out;
}

// Encodes one code point in one to four bytes; for example U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t utf8_length(std::u32string_view text) {
    std::size_t n = 0;
    for (char32_t c : text) n += utf8_length(c);
    return n;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(utf8_length(text));
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden_on_windows(char32_t c) {
    constexpr std::u32string_view FORBIDDEN = U"<>:\"/\\|?*";
    return FORBIDDEN.find(c) != std::u32string_view::npos;
}

bool is_trimmed(char32_t c) { return c == U' ' || c == U'.'; }

// Leading and trailing blanks and dots are removed: " .name. " becomes "name".
void trim_ends(std::u32string& name) {
    const auto first = std::find_if_not(name.begin(), name.end(), is_trimmed);
    name.erase(name.begin(), first);
    while (!name.empty() && is_trimmed(name.back())) name.pop_back();
}

char32_t ascii_upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c; }

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case, alone or before a dot
// ("nul.txt", "Com1.tar.gz"), also with blanks before that dot.
bool is_device_name(std::u32string_view name) {
    // The base is what precedes the first dot, upper-cased. "Com1.tar.gz" gives COM1; a name with
    // no dot is its own base, because find gives npos and min picks the size.
    std::u32string base(name.substr(0, std::min(name.find(U'.'), name.size())));
    while (!base.empty() && base.back() == U' ') base.pop_back();
    std::transform(base.begin(), base.end(), base.begin(), ascii_upper);
    if (base == U"CON" || base == U"PRN" || base == U"AUX" || base == U"NUL") return true;
    // COM and LPT count only with one digit from 1 to 9, so "COM0" and "COM10" are not devices.
    return base.size() == 4 && (base.starts_with(U"COM") || base.starts_with(U"LPT")) && base[3] >= U'1' &&
           base[3] <= U'9';
}

// Cuts `name` to MAX_NAME_BYTES of UTF-8, at a character boundary, keeping its
// extension (from the last dot) whole when at least one character of the
// name before it still fits.
void cap_length(std::u32string& name) {
    if (utf8_length(name) <= MAX_NAME_BYTES) return;
    // Keeps whole characters from the front while their bytes fit the budget, so a multi-byte
    // character is never split.
    const auto cut_to = [](std::u32string_view text, std::size_t budget) {
        std::u32string kept;
        std::size_t used = 0;
        for (char32_t c : text) {
            if (used + utf8_length(c) > budget) break;
            used += utf8_length(c);
            kept.push_back(c);
        }
        return kept;
    };
    const auto dot = name.rfind(U'.');
    // With dot > 0, a name whose only dot is its first character is cut as a whole rather than
    // kept as all extension.
    if (dot != std::u32string::npos && dot > 0) {
        const std::u32string_view extension = std::u32string_view(name).substr(dot);
        const std::size_t extension_bytes = utf8_length(extension);
        // The extension must leave room: a 10-byte extension leaves the stem 245 bytes. An
        // extension of 255 bytes or more falls through to a plain cut.
        if (extension_bytes < MAX_NAME_BYTES) {
            std::u32string stem = cut_to(std::u32string_view(name).substr(0, dot), MAX_NAME_BYTES - extension_bytes);
            while (!stem.empty() && is_trimmed(stem.back())) stem.pop_back();
            if (!stem.empty()) {
                name = stem + std::u32string(extension);
                return;
            }
        }
    }
    name = cut_to(name, MAX_NAME_BYTES);
}

bool has_runnable_extension(const std::filesystem::path& file) {
    // Only the suffix after the last dot is checked, lower-cased in ASCII, so "Setup.EXE" is
    // looked up as "exe".
    const std::string name = utf8_of(file.filename());
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const auto known = runnable_extensions();
    return std::find(known.begin(), known.end(), extension) != known.end();
}

// ELF, PE ("MZ"), Mach-O (32/64 bit, either byte order, universal) and "#!".
bool has_program_header(const std::filesystem::path& file) {
    // Four bytes cover the longest magic checked. starts() compares only when enough bytes were
    // read, so a one-byte file matches nothing.
    std::array<unsigned char, 4> head{};
    const auto read = read_file_start(file, head);
    if (!read) return true; // what cannot be looked at is not opened either
    const std::size_t got = *read;
    const auto starts = [&](std::initializer_list<unsigned char> magic) {
        return got >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
    };
    return starts({0x7F, 'E', 'L', 'F'}) || starts({'M', 'Z'}) || starts({'#', '!'}) ||
           starts({0xFE, 0xED, 0xFA, 0xCE}) || starts({0xFE, 0xED, 0xFA, 0xCF}) ||
           starts({0xCE, 0xFA, 0xED, 0xFE}) || starts({0xCF, 0xFA, 0xED, 0xFE}) ||
           starts({0xCA, 0xFE, 0xBA, 0xBE});
}

} // namespace

std::string reduce_file_name(std::string_view client_name) {
    std::u32string name = decode_utf8(client_name);
    // Only what follows the last slash or backslash is kept: "../x/c.txt" becomes "c.txt", and
    // "dir/" becomes empty and yields "".
    const auto last_separator = name.find_last_of(U"/\\");
    if (last_separator != std::u32string::npos) name.erase(0, last_separator + 1);
    // Colons are removed here too, so a drive prefix such as "C:x" becomes "Cx".
    std::erase_if(name, [](char32_t c) { return is_control(c) || is_forbidden_on_windows(c); });
    trim_ends(name);
    // Trimmed again because a plain cut can end in blanks or dots.
    cap_length(name);
    trim_ends(name);
    // Looked at after the cap: cutting a long name can leave a device name
    // ("CON" followed by blanks and more).
    if (name.empty() || is_device_name(name)) return {};
    return encode_utf8(name);
}

bool is_runnable_file(const std::filesystem::path& file) {
    // Either test is enough; a file that cannot be read counts as runnable through
    // has_program_header.
    return has_runnable_extension(file) || has_program_header(file);
}

} // namespace quillmere
