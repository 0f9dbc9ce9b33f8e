// The desktop launching facility: opening a URL in the default browser and a
// file in the default application for its type. Programs are started by name
// from the executable search path with one argument, never through a shell.
// POSIX desktops other than macOS start "xdg-open" (platform/posix/launch.cpp);
// Windows hands the target to the shell's open action (platform/win32/launch.cpp),
// which does not wait for the program it starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quillmere {

// Asks the default web browser to open `url`; does not wait. Returns false when
// no opener could be started. The started program is reaped when it exits.
// On Windows only an address whose scheme is http or https is handed on (the
// shell's open action would open anything else as a file or run it as a
// program); for any other the answer is false.
bool open_url(const std::string& url);

// How long open_file waits for its opener. Where the opener runs the
// application itself (xdg-open's generic mode), it exits only when the
// document is closed; the caller goes on after this long as if it had exited.
inline constexpr std::chrono::seconds OPENER_WAIT{3};

// Opens `file` with the default application for its type and waits until the
// opener has exited, or OPENER_WAIT has passed; its exit status is not looked
// at. An opener still running then is reaped when it exits. Throws
// std::runtime_error when the opener cannot be started.
void open_file(const std::filesystem::path& file);

// The name of a thread that waits for a started opener to exit, where the
// system needs one for it (see name_this_thread).
inline constexpr const char* OPENER_WAIT_THREAD = "opener wait";

} // namespace quillmere
