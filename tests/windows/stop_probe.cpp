// Asks a running host to stop as Windows or its user would, for make
// windows-check:
//   stop_probe quit          chooses "Quit" (the third item) in the host's
//                            notification-area menu
//   stop_probe end-session   tells the host's windows that the session ends
//   stop_probe message-box   prints the text of the host's message box and
//                            closes it
// Exits 0 once the message is handed over, 1 when the host's window is not
// found within ten seconds.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

HWND find_window(const wchar_t* type) {
    for (int i = 0; i < 100; ++i) {
        if (HWND window = FindWindowW(type, nullptr)) return window;
        Sleep(100);
    }
    return nullptr;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    if (std::wcscmp(argv[1], L"quit") == 0) {
        const HWND icon = find_window(L"QuillmereHostStatusIcon");
        if (icon == nullptr) return 1;
        PostMessageW(icon, WM_COMMAND, MAKEWPARAM(3, 0), 0);
        return 0;
    }
    if (std::wcscmp(argv[1], L"end-session") == 0) {
        const HWND session = find_window(L"QuillmereHostSession");
        if (session == nullptr) return 1;
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(session, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
        // The host ends while it handles this one: no answer comes.
        SendMessageTimeoutW(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer);
        return 0;
    }
    if (std::wcscmp(argv[1], L"message-box") == 0) {
        const HWND box = find_window(L"#32770");
        if (box == nullptr) return 1;
        // The box is found as soon as it is made, before it has its title and
        // text: wait for both (for ten seconds at most).
        wchar_t title[128] = {};
        wchar_t text[512] = {}; // the box's static control (id 0xFFFF)
        for (int i = 0; i < 100; ++i) {
            if (GetWindowTextW(box, title, 128) > 0 && GetDlgItemTextW(box, 0xFFFF, text, 512) > 0) break;
            Sleep(100);
        }
        char utf8[1024] = {};
        WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8, sizeof utf8, nullptr, nullptr);
        std::printf("%s\n", utf8);
        WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
        std::printf("%s\n", utf8);
        std::fflush(stdout);
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return 0;
    }
    return 2;
}
