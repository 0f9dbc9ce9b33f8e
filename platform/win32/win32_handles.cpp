#include "win32_handles.h"

#include <mutex>
#include <stdexcept>

namespace quillmere::win32 {

std::wstring to_utf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                     nullptr, 0);
    if (length <= 0) throw std::runtime_error("invalid UTF-8");
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

void become_dpi_aware() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Per-monitor awareness (version 2) exists from Windows 10 1703 on;
        // looked up at run time so older systems fall back to system-wide
        // awareness.
        using set_context_fn = BOOL(WINAPI*)(HANDLE);
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        auto set_context = reinterpret_cast<set_context_fn>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
        if (set_context != nullptr && set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))))
            return; // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        SetProcessDPIAware();
    });
}

} // namespace quillmere::win32
