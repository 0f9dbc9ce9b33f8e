// The desktop launching facility: opening a URL in the default browser and a
// file in the default application for its type. Programs are started by name
// from the executable search path with one argument, never through a shell.
// This build is for POSIX desktops other than macOS (platform/posix/launch.cpp,
// "xdg-open"); macOS ("open") and Windows (the shell's open action) would each
// bring their own launch source, built only there.
#pragma once

#include <filesystem>
#include <string>

namespace quillmere {

// Asks the default web browser to open `url`; does not wait. Returns false when
// no opener could be started. The started program is reaped when it exits.
bool open_url(const std::string& url);

// Opens `file` with the default application for its type and waits until the
// opener has exited; its exit status is not looked at. Throws
// std::runtime_error when the opener cannot be started.
void open_file(const std::filesystem::path& file);

} // namespace quillmere
