// File-system services the features need from the host system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere {

// A path from UTF-8 text, and a path's UTF-8 text, the same on every system
// (a path built from a plain std::string on Windows would read it in the
// system's code page).
inline std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Reads the first bytes of `file` into `head` (as many as it has, at most
// head.size()). The count read, or nothing when the file cannot be opened or
// read. Any thread.
std::optional<std::size_t> read_file_start(const std::filesystem::path& file, std::span<unsigned char> head);

// The user's home directory. Throws std::runtime_error when it cannot be found.
std::filesystem::path home_directory();

// Turns a client-supplied file name into a plain name for a file directly
// inside a folder: no path separator, no drive or root, not "." or "..", not a
// device name, at most 255 bytes, valid UTF-8. Returns "" when nothing usable
// is left.
std::string reduce_file_name(std::string_view client_name);

// Whether the desktop would start this file as a program rather than show it
// (by its name's extension and by its first bytes).
bool is_runnable_file(const std::filesystem::path& file);

} // namespace quillmere
