// File-system services the features need from the host system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere {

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
