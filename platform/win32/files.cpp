// The home folder on Windows: the user's profile folder from the shell.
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

} // namespace quillmere
