// The notification-area icon on Windows: a hidden window of its own, on a
// thread of its own, receives the icon's clicks and shows the menu; its
// WM_COMMAND n (1, 2, ...) runs the n-th item, also when another program
// sends it. The icon is added again when the shell restarts (TaskbarCreated).
#include "platform/status_icon.h"

#include "win32_handles.h"

#include <shellapi.h>

#include <system_error>
#include <thread>

namespace quillmere {

namespace {

constexpr UINT ICON_MESSAGE = WM_APP + 1;
constexpr UINT FIRST_COMMAND = 1;

struct icon_state {
    std::wstring tooltip;
    std::vector<status_menu_item> items;
    UINT taskbar_created = 0;
};

// Made before the window and used only on the window's thread afterwards.
icon_state* state = nullptr;

void add_icon(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = ICON_MESSAGE;
    data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    const std::size_t length = std::min<std::size_t>(state->tooltip.size(), 127);
    state->tooltip.copy(data.szTip, length);
    data.szTip[length] = L'\0';
    Shell_NotifyIconW(NIM_ADD, &data);
}

void remove_icon(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &data);
}

void run_item(UINT command) {
    if (command < FIRST_COMMAND || command - FIRST_COMMAND >= state->items.size()) return;
    try {
        std::thread(state->items[command - FIRST_COMMAND].action).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the click does nothing.
    }
}

void show_menu(HWND window) {
    const HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (std::size_t i = 0; i < state->items.size(); ++i) {
        try {
            AppendMenuW(menu, MF_STRING, FIRST_COMMAND + i, win32::to_utf16(state->items[i].label).c_str());
        } catch (const std::exception&) {
            AppendMenuW(menu, MF_STRING | MF_GRAYED, FIRST_COMMAND + i, L"?");
        }
    }
    POINT where{};
    GetCursorPos(&where);
    // The menu closes when the user clicks elsewhere only if its window is in
    // the foreground.
    SetForegroundWindow(window);
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, where.x, where.y, 0, window, nullptr));
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    run_item(chosen);
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == ICON_MESSAGE) {
        const UINT mouse = LOWORD(l);
        if (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP || mouse == WM_CONTEXTMENU) show_menu(window);
        return 0;
    }
    if (message == WM_COMMAND) {
        run_item(LOWORD(w));
        return 0;
    }
    if (message == WM_DESTROY) {
        remove_icon(window);
        return 0;
    }
    if (state->taskbar_created != 0 && message == state->taskbar_created) {
        add_icon(window);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

} // namespace

void show_status_icon(const std::string& tooltip, std::vector<status_menu_item> items) {
    try {
        state = new icon_state{win32::to_utf16(tooltip), std::move(items), 0};
        std::thread([] {
            const HINSTANCE instance = GetModuleHandleW(nullptr);
            WNDCLASSW type{};
            type.lpfnWndProc = procedure;
            type.hInstance = instance;
            type.lpszClassName = L"QuillmereHostStatusIcon";
            if (RegisterClassW(&type) == 0) return;
            state->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
            const HWND window = CreateWindowExW(0, type.lpszClassName, L"Quillmere Board Host", WS_OVERLAPPED, 0, 0,
                                               0, 0, nullptr, nullptr, instance, nullptr);
            if (window == nullptr) return;
            add_icon(window);
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }).detach();
    } catch (...) {
        // Without an icon the host works as before.
    }
}

} // namespace quillmere
