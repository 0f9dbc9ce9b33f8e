// Random bytes, the machine's name and the stop request on Windows. A stop is
// asked for by the console (closed, Ctrl+C, Ctrl+Break), by the session
// ending (WM_QUERYENDSESSION/WM_ENDSESSION to a hidden window of the host's,
// since a process that uses the window system gets no console event for it)
// or by request_stop().
#include "platform/system.h"

#include "win32_handles.h"

#include <bcrypt.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillmere {

namespace {

std::mutex stop_mutex;
std::condition_variable stop_requested_signal;
std::function<void()> stop_preparation;
bool stop_requested = false;

// Runs the preparation once and ends the process with `code`; a second
// caller waits on the lock until the process is gone.
[[noreturn]] void end_process(UINT code) {
    static std::mutex ending;
    ending.lock();
    std::function<void()> prepare;
    {
        std::lock_guard lock(stop_mutex);
        prepare = stop_preparation;
    }
    if (prepare) prepare();
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code); // not reached
}

BOOL WINAPI on_console_event(DWORD) {
    // Runs on a thread the system starts for it; the process is ended for a
    // closed console once this returns (or after about five seconds).
    end_process(1);
}

LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (w != FALSE) end_process(1);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

// A hidden top-level window (the session's end is broadcast to top-level
// windows only) and its message loop, on a thread of its own.
void watch_session_end() {
    std::thread([] {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW type{};
        type.lpfnWndProc = session_window_procedure;
        type.hInstance = instance;
        type.lpszClassName = L"QuillmereHostSession";
        if (RegisterClassW(&type) == 0) return;
        const HWND window = CreateWindowExW(0, type.lpszClassName, L"Quillmere Board Host", WS_OVERLAPPED, 0, 0, 0,
                                           0, nullptr, nullptr, instance, nullptr);
        if (window == nullptr) return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }).detach();
}

} // namespace

void fill_random_bytes(unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(size > 0x10000000 ? 0x10000000 : size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("cannot read the system's random source");
        data += piece;
        size -= piece;
    }
}

std::string host_name() {
    wchar_t name[256] = {};
    DWORD length = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return "";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "";
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
    return text;
}

// The Windows heap has no threshold to set; its low-fragmentation heap is on
// by default.
void tune_memory_allocator() {}

// SetThreadDescription is there from Windows 10 1607 on, and not in the
// cross-compiler's headers: it is looked up when first needed.
void name_this_thread(const std::string& name) {
    using set_description_fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<set_description_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    try {
        set_description(GetCurrentThread(), win32::to_utf16(name).c_str());
    } catch (const std::runtime_error&) {
        // not UTF-8: the thread keeps no name
    }
}

void end_on_stop_request(std::function<void()> before_end) {
    {
        std::lock_guard lock(stop_mutex);
        stop_preparation = std::move(before_end);
    }
    // A waiter for request_stop().
    std::thread([] {
        std::unique_lock lock(stop_mutex);
        stop_requested_signal.wait(lock, [] { return stop_requested; });
        lock.unlock();
        end_process(0);
    }).detach();
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) throw std::runtime_error("cannot handle the console's end");
    watch_session_end();
}

void report_start_failure(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Started from the Start menu the program has neither a console nor a
    // stderr handed to it: the line would go nowhere.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (GetConsoleWindow() != nullptr || (error != nullptr && error != INVALID_HANDLE_VALUE)) return;
    std::wstring text;
    try {
        text = win32::to_utf16(line);
    } catch (const std::exception&) {
        text = L"quillmere_host: start-up failed";
    }
    MessageBoxW(nullptr, text.c_str(), L"Quillmere Board Host", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void request_stop() {
    std::lock_guard lock(stop_mutex);
    stop_requested = true;
    stop_requested_signal.notify_all();
}

} // namespace quillmere
