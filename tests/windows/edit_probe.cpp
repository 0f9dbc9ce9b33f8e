// A window with one edit control, for make windows-check: it takes the
// keyboard focus and writes the control's text (UTF-8) to the file named by
// its argument whenever the text changes, so a check can read what was typed
// into it. Ends after ten minutes or when its window is closed.
#include <windows.h>

#include <string>

namespace {

HWND edit = nullptr;
std::wstring output;

void write_text() {
    const int length = GetWindowTextLengthW(edit);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(edit, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    std::string utf8;
    if (length > 0) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), bytes, nullptr, nullptr);
    }
    const std::wstring partial = output + L".part";
    const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), output.c_str(), MOVEFILE_REPLACE_EXISTING);
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_COMMAND && reinterpret_cast<HWND>(l) == edit && HIWORD(w) == EN_CHANGE) write_text();
    if (message == WM_SETFOCUS) SetFocus(edit);
    if (message == WM_TIMER) PostQuitMessage(0);
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, w, l);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int) {
    output = arguments;
    WNDCLASSW type{};
    type.lpfnWndProc = procedure;
    type.hInstance = instance;
    type.lpszClassName = L"QuillmereEditProbe";
    RegisterClassW(&type);
    const HWND window = CreateWindowExW(0, type.lpszClassName, L"Edit probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                        100, 600, 300, nullptr, nullptr, instance, nullptr);
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 580, 260,
                           window, nullptr, instance, nullptr);
    SetForegroundWindow(window);
    SetFocus(edit);
    write_text();
    SetTimer(window, 1, 10 * 60 * 1000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
