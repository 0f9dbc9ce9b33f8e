// The home folder on Windows (the user's profile folder from the shell) and
// file reading.
#include "platform/files.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <stdexcept>

namespace quillmere {

std::filesystem::path home_directory() {
    PWSTR path = nullptr;
    HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path);
    std::filesystem::path home;
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') home = path;
    CoTaskMemFree(path); // also when the call failed, as documented
    if (home.empty()) throw std::runtime_error("cannot find the home directory");
    return home;
}

std::optional<std::size_t> read_file_start(const std::filesystem::path& file, std::span<unsigned char> head) {
    constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::size_t got = 0;
    bool read_failed = false;
    while (got < head.size()) {
        DWORD n = 0;
        if (!ReadFile(handle, head.data() + got, static_cast<DWORD>(head.size() - got), &n, nullptr)) {
            read_failed = true;
            break;
        }
        if (n == 0) break;
        got += n;
    }
    CloseHandle(handle);
    if (read_failed) return std::nullopt;
    return got;
}

} // namespace quillmere
