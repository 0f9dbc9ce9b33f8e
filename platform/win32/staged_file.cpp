// Staged files on Windows. The writer's handle shares reading and deleting
// only, so while it is open remove_if_abandoned(), which asks for the file
// alone, cannot open it; a writer that ended has no handle left. The rename
// goes through the open handle (FileRenameInfo, replacing the final name)
// and is flushed with the file.
#include "platform/staged_file.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace quillmere {

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

std::string utf8_name(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

staged_file::creation staged_file::create(const std::filesystem::path& path, std::error_code& error) {
    close();
    // CREATE_NEW fails on any existing name, a link included. Hidden while
    // it is written, as a dot name is on POSIX desktops; not inherited by the
    // programs the host starts.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return creation::name_taken;
        error = std::error_code(static_cast<int>(code), std::system_category());
        return creation::failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return creation::created;
}

// The open handle is the hold: a clean-up cannot have opened the file since
// it was made.
bool staged_file::hold() { return true; }

void staged_file::write(const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size);
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), data, piece, &written, nullptr))
            throw_last_error("cannot write a temporary file");
        data += written;
        size -= written;
    }
}

void staged_file::flush_to_disk() {
    if (!FlushFileBuffers(as_handle(handle_))) throw_last_error("cannot flush a temporary file");
}

void staged_file::replace(const std::filesystem::path&, const std::filesystem::path& final) {
    // Shown again before it takes the final name (zero times: left as they are).
    FILE_BASIC_INFO shown{};
    shown.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(as_handle(handle_), FileBasicInfo, &shown, sizeof shown))
        throw_last_error("cannot show " + utf8_name(final));
    const std::wstring name = std::filesystem::absolute(final).wstring();
    std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    if (!SetFileInformationByHandle(as_handle(handle_), FileRenameInfo, info, static_cast<DWORD>(storage.size())))
        throw_last_error("cannot store " + utf8_name(final));
    FlushFileBuffers(as_handle(handle_)); // makes the new name last; the file is whole either way
    close();
}

void staged_file::close() noexcept {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
}

void remove_staged_file(const std::filesystem::path& path) noexcept { DeleteFileW(path.c_str()); }

void remove_if_abandoned(const std::filesystem::path& path) noexcept {
    // Sharing nothing: fails while any writer (or anyone else) has it open.
    const HANDLE file = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(file);
}

} // namespace quillmere
