// Linux and the BSDs: their own programs, scripts, installers and launchers,
// and the Windows and macOS ones too (a file may come from any tablet and be
// opened by a compatibility layer or an archive tool on the board).
#include "platform/runnable_extensions.h"

#include <array>

namespace quillmere {

namespace {

constexpr std::array<std::string_view, 54> EXTENSIONS = {
    // Linux and other POSIX desktops.
    "sh", "bash", "zsh", "csh", "ksh", "fish", "run", "bin", "appimage", "desktop", "py", "pyw", "pyc", "pl",
    "rb", "php", "jar", "deb", "rpm", "elf", "out", "snap", "flatpakref",
    // Windows.
    "exe", "msi", "msp", "bat", "cmd", "com", "scr", "ps1", "psm1", "vbs", "vbe", "jse", "wsf", "wsh", "hta",
    "pif", "lnk", "cpl", "msc", "reg", "appx", "msix", "appref-ms", "url",
    // macOS.
    "app", "command", "pkg", "mpkg", "dmg", "tool", "workflow",
};

} // namespace

std::span<const std::string_view> runnable_extensions() { return EXTENSIONS; }

} // namespace quillmere
