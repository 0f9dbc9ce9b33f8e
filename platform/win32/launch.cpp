// Opening pages and files with the shell's open action (ShellExecuteExW), the
// default program Windows has registered for the URL's scheme or the file's
// type. No shell command line is built: the file or URL is one argument.
#include "platform/launch.h"

#include "win32_handles.h"

#include <shellapi.h>

#include <stdexcept>
#include <string_view>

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

// Whether `url` is a web address the shell may be given: "http://" or
// "https://" (in any case) and then no backslash and no ".." segment between
// slashes anywhere, even percent-encoded. The shell looks for a file before it looks at a
// scheme, reading the text as a path from the current folder: with such
// segments "http\..\tool.exe", "http://../tool.exe" or "http:\..\tool.exe"
// name tool.exe, which it then runs.
bool is_web_address(const std::string& url) {
    std::string text;
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if (c == '%' && i + 2 < url.size()) {
            std::string code = url.substr(i + 1, 2);
            for (char& d : code)
                if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
            if (code == "2E" || code == "2F" || code == "5C") {
                c = code == "2E" ? '.' : code == "2F" ? '/' : '\\';
                i += 2;
            }
        }
        text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
    if (text.find('\\') != std::string::npos) return false;
    // Query and fragment included: a path reading does not stop at "?".
    std::size_t segment = 0;
    while (segment <= text.size()) {
        std::size_t end = text.find('/', segment);
        if (end == std::string::npos) end = text.size();
        const std::string_view part(text.data() + segment, end - segment);
        // "..", and the forms Windows trims to it ("...", ".. ").
        if (part.find_first_not_of(". ") == std::string_view::npos && part.find("..") != std::string_view::npos)
            return false;
        segment = end + 1;
    }
    return true;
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
