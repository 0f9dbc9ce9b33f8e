// Windows: the kinds its shell starts as programs, scripts, installers,
// shortcuts and control panels, and those of other systems (a file may come
// from any tablet).
#include "platform/runnable_extensions.h"

#include <array>

namespace quillmere {

namespace {

constexpr std::array<std::string_view, 72> EXTENSIONS = {
    // Programs, libraries and installers.
    "exe", "com", "scr", "pif", "cpl", "dll", "ocx", "sys", "drv", "msi", "msp", "mst", "msu", "appx",
    "appxbundle", "msix", "msixbundle", "appinstaller", "application", "appref-ms", "gadget", "xbap",
    // Scripts and their hosts.
    "bat", "cmd", "ps1", "ps1xml", "ps2", "ps2xml", "psc1", "psc2", "psd1", "psm1", "vb", "vbs", "vbe", "js",
    "jse", "ws", "wsf", "wsc", "wsh", "hta", "sct", "mshxml", "msh", "msh1", "msh2", "msh1xml",
    // Shortcuts, settings and consoles that start other programs.
    "lnk", "url", "scf", "shb", "shs", "inf", "ins", "isp", "reg", "msc", "settingcontent-ms", "library-ms",
    "jar", "py", "pyw",
    // Other systems' programs (opened by a compatibility layer or an archive tool).
    "sh", "run", "bin", "appimage", "deb", "rpm", "app", "pkg", "dmg",
};

} // namespace

std::span<const std::string_view> runnable_extensions() { return EXTENSIONS; }

} // namespace quillmere
