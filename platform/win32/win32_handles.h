// Small owners of the Windows handles the win32 platform files use. Include
// only inside platform/win32.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>
#include <string_view>

namespace quillmere::win32 {

// A device context from GetDC, released with ReleaseDC.
class window_dc {
public:
    explicit window_dc(HWND window) : window_(window), dc_(GetDC(window)) {}
    ~window_dc() {
        if (dc_ != nullptr) ReleaseDC(window_, dc_);
    }
    window_dc(const window_dc&) = delete;
    window_dc& operator=(const window_dc&) = delete;
    HDC get() const { return dc_; }

private:
    HWND window_;
    HDC dc_;
};

// A memory device context from CreateCompatibleDC, deleted with DeleteDC.
class memory_dc {
public:
    explicit memory_dc(HDC like) : dc_(CreateCompatibleDC(like)) {}
    ~memory_dc() {
        if (dc_ != nullptr) DeleteDC(dc_);
    }
    memory_dc(const memory_dc&) = delete;
    memory_dc& operator=(const memory_dc&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// A GDI object (bitmap, brush), deleted with DeleteObject.
template <typename Handle>
class gdi_object {
public:
    gdi_object() = default;
    explicit gdi_object(Handle handle) : handle_(handle) {}
    ~gdi_object() { reset(); }
    gdi_object(const gdi_object&) = delete;
    gdi_object& operator=(const gdi_object&) = delete;
    void reset(Handle handle = nullptr) {
        if (handle_ != nullptr) DeleteObject(handle_);
        handle_ = handle;
    }
    Handle get() const { return handle_; }

private:
    Handle handle_ = nullptr;
};

// The calling thread's COM apartment for as long as the object lives.
class com_apartment {
public:
    com_apartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~com_apartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    com_apartment(const com_apartment&) = delete;
    com_apartment& operator=(const com_apartment&) = delete;

private:
    HRESULT result_;
};

// UTF-8 to UTF-16. Throws std::runtime_error on invalid UTF-8.
std::wstring to_utf16(std::string_view utf8);

// Makes the process aware of each monitor's DPI (so sizes and positions are
// real pixels), once; later calls do nothing.
void become_dpi_aware();

} // namespace quillmere::win32
