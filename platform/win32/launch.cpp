// Opening pages and files with the shell's open action (ShellExecuteExW), the
// default program Windows has registered for the URL's scheme or the file's
// type. No shell command line is built: the file or URL is one argument.
#include "platform/launch.h"

#include "win32_handles.h"

#include <shellapi.h>

#include <stdexcept>

namespace quillmere {
namespace {

// Hands `target` to the shell's open action and returns once the shell has
// handed it on (SEE_MASK_NOASYNC). Does not wait for the program it starts:
// on Windows that program is the viewer itself, which may stay open for hours.
bool shell_open(const std::wstring& target) {
    win32::com_apartment apartment;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return false;
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    return true;
}

// Whether `url` begins with the scheme "http:" or "https:" (in any case),
// the only addresses the shell hands to the browser. Anything else it takes
// as a file to open or a program to run, found from the current folder or the
// search path: "http\..\tool.exe" would start tool.exe.
bool is_web_address(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "http" || scheme == "https";
}

} // namespace

bool open_url(const std::string& url) {
    if (!is_web_address(url)) return false; // no browser takes it
    try {
        return shell_open(win32::to_utf16(url));
    } catch (const std::runtime_error&) {
        return false;
    }
}

void open_file(const std::filesystem::path& file) {
    if (!shell_open(file.wstring()))
    {
        DWORD error = GetLastError();
        std::u8string name = file.u8string();
        throw std::runtime_error("cannot open " + std::string(name.begin(), name.end()) + " (error " +
                                 std::to_string(error) + ")");
    }
}

} // namespace quillmere
