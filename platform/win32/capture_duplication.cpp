// Screen capture through DXGI desktop duplication: the compositor hands over
// each output's latest frame as a texture, copied here through a staging
// texture the CPU can read. When nothing changed since the last grab the
// frame kept from then is given again.
//
// Written against the documented API; wine answers DuplicateOutput with
// E_NOTIMPL, so only the fall-back to GDI runs in the tests there.
#include "capture_gdi.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere::win32 {
namespace {

// Owns one reference to a COM interface.
template <typename Interface>
class com_ptr {
public:
    com_ptr() = default;
    ~com_ptr() { reset(); }
    com_ptr(com_ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    com_ptr& operator=(com_ptr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    com_ptr(const com_ptr&) = delete;
    com_ptr& operator=(const com_ptr&) = delete;

    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }
    Interface* get() const { return p_; }
    Interface* operator->() const { return p_; }
    Interface** put() {
        reset();
        return &p_;
    }
    template <typename Other>
    com_ptr<Other> as() const {
        com_ptr<Other> other;
        if (p_ != nullptr) p_->QueryInterface(__uuidof(Other), reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    Interface* p_ = nullptr;
};

void check(HRESULT result, const char* what) {
    if (FAILED(result)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
        throw std::runtime_error(std::string(what) + " failed (" + code + ")");
    }
}

// One output (monitor) of the adapter and its duplication.
struct duplicated_output {
    com_ptr<IDXGIOutput1> output;
    com_ptr<IDXGIOutputDuplication> duplication;
    RECT desktop{}; // in virtual-desktop coordinates
    com_ptr<ID3D11Texture2D> staging;
    std::vector<std::uint8_t> frame; // the last frame, width * 4 bytes a row
    bool has_frame = false;
};

class duplication_capture_context final : public capture_context {
public:
    duplication_capture_context() {
        check(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                device_.put(), nullptr, context_.put()),
              "D3D11CreateDevice");
        auto dxgi_device = device_.as<IDXGIDevice>();
        if (dxgi_device.get() == nullptr) throw std::runtime_error("no DXGI device");
        com_ptr<IDXGIAdapter> adapter;
        check(dxgi_device->GetAdapter(adapter.put()), "IDXGIDevice::GetAdapter");
        for (UINT i = 0;; ++i) {
            com_ptr<IDXGIOutput> output;
            if (adapter->EnumOutputs(i, output.put()) == DXGI_ERROR_NOT_FOUND) break;
            DXGI_OUTPUT_DESC desc{};
            if (FAILED(output->GetDesc(&desc)) || !desc.AttachedToDesktop) continue;
            // A rotated output's frames come unrotated: GDI serves those.
            if (desc.Rotation != DXGI_MODE_ROTATION_IDENTITY && desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED)
                continue;
            duplicated_output entry;
            entry.output = output.as<IDXGIOutput1>();
            if (entry.output.get() == nullptr) continue;
            entry.desktop = desc.DesktopCoordinates;
            check(entry.output->DuplicateOutput(device_.get(), entry.duplication.put()),
                  "IDXGIOutput1::DuplicateOutput");
            outputs_.push_back(std::move(entry));
        }
        if (outputs_.empty()) throw std::runtime_error("no output to duplicate");
    }

    std::vector<monitor_region> monitors() override { return current_monitors(); }

    captured_image grab(const monitor_region& region) override {
        virtual_desktop desk = current_virtual_desktop();
        check_region(region, desk);
        const int left = desk.x + region.x;
        const int top = desk.y + region.y;
        for (auto& out : outputs_) {
            if (left < out.desktop.left || top < out.desktop.top || left + region.width > out.desktop.right ||
                top + region.height > out.desktop.bottom)
                continue;
            if (!refresh(out)) break;
            const int output_width = out.desktop.right - out.desktop.left;
            image_.resize(static_cast<std::size_t>(region.width) * region.height * 4);
            for (int row = 0; row < region.height; ++row) {
                const std::uint8_t* from = out.frame.data() +
                    (static_cast<std::size_t>(top - out.desktop.top + row) * output_width +
                     (left - out.desktop.left)) * 4;
                std::memcpy(image_.data() + static_cast<std::size_t>(row) * region.width * 4, from,
                            static_cast<std::size_t>(region.width) * 4);
            }
            return {region.width, region.height, region.width * 4, image_.data()};
        }
        // Spans several outputs, or its output is lost: GDI reads any region.
        if (!gdi_) gdi_ = std::make_unique<gdi_capture_context>();
        return gdi_->grab(region);
    }

private:
    // Brings out.frame up to date. False when the output cannot be read.
    bool refresh(duplicated_output& out) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (out.duplication.get() == nullptr &&
                FAILED(out.output->DuplicateOutput(device_.get(), out.duplication.put())))
                return false;
            DXGI_OUTDUPL_FRAME_INFO info{};
            com_ptr<IDXGIResource> resource;
            // The first frame of a duplication may take a moment to arrive.
            HRESULT result = out.duplication->AcquireNextFrame(out.has_frame ? 0 : 500, &info, resource.put());
            if (result == DXGI_ERROR_WAIT_TIMEOUT) return out.has_frame;
            if (result == DXGI_ERROR_ACCESS_LOST) { // mode change, desktop switch: duplicate again
                out.duplication.reset();
                out.staging.reset();
                out.has_frame = false;
                continue;
            }
            if (FAILED(result)) return false;
            bool copied = info.LastPresentTime.QuadPart == 0 && out.has_frame; // only the pointer moved
            if (!copied) copied = copy_frame(out, resource);
            out.duplication->ReleaseFrame();
            return copied;
        }
        return false;
    }

    bool copy_frame(duplicated_output& out, const com_ptr<IDXGIResource>& resource) {
        auto texture = resource.as<ID3D11Texture2D>();
        if (texture.get() == nullptr) return false;
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) return false;
        if (out.staging.get() == nullptr) {
            D3D11_TEXTURE2D_DESC staging = desc;
            staging.Usage = D3D11_USAGE_STAGING;
            staging.BindFlags = 0;
            staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            staging.MiscFlags = 0;
            staging.MipLevels = 1;
            staging.ArraySize = 1;
            staging.SampleDesc.Count = 1;
            staging.SampleDesc.Quality = 0;
            if (FAILED(device_->CreateTexture2D(&staging, nullptr, out.staging.put()))) return false;
        }
        context_->CopyResource(out.staging.get(), texture.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(context_->Map(out.staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
        const int width = out.desktop.right - out.desktop.left;
        const int height = out.desktop.bottom - out.desktop.top;
        const UINT rows = std::min<UINT>(desc.Height, static_cast<UINT>(height));
        const std::size_t row_bytes = static_cast<std::size_t>(std::min<UINT>(desc.Width, static_cast<UINT>(width))) * 4;
        out.frame.assign(static_cast<std::size_t>(width) * height * 4, 0);
        for (UINT row = 0; row < rows; ++row)
            std::memcpy(out.frame.data() + static_cast<std::size_t>(row) * width * 4,
                        static_cast<const std::uint8_t*>(mapped.pData) + static_cast<std::size_t>(row) * mapped.RowPitch,
                        row_bytes);
        context_->Unmap(out.staging.get(), 0);
        out.has_frame = true;
        return true;
    }

    com_ptr<ID3D11Device> device_;
    com_ptr<ID3D11DeviceContext> context_;
    std::vector<duplicated_output> outputs_;
    std::vector<std::uint8_t> image_;
    std::unique_ptr<gdi_capture_context> gdi_;
};

} // namespace

std::unique_ptr<capture_context> open_duplication_capture_context() {
    return std::make_unique<duplication_capture_context>();
}

} // namespace quillmere::win32
