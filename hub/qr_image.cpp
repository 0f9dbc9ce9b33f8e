#include "hub/qr_image.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>
#include <spng.h>

namespace quillmere {

namespace {

constexpr int MODULE_PIXELS = 10;
constexpr int BORDER_MODULES = 4;
constexpr std::uint8_t BLACK = 0x00;
constexpr std::uint8_t WHITE = 0xFF;

struct spng_ctx_deleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using spng_ctx_ptr = std::unique_ptr<spng_ctx, spng_ctx_deleter>;

struct malloc_deleter {
    void operator()(void* p) const { std::free(p); }
};

void check_spng(int error, const char* what) {
    if (error != 0) {
        throw std::runtime_error(std::string("PNG encoding failed at ") + what + ": " + spng_strerror(error));
    }
}

// Draws the symbol as one 8-bit gray sample per pixel, row after row.
std::vector<std::uint8_t> draw_symbol(const qrcodegen::QrCode& qr, int& side) {
    const int modules = qr.getSize() + 2 * BORDER_MODULES;
    side = modules * MODULE_PIXELS;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), WHITE);
    for (int my = 0; my < qr.getSize(); ++my) {
        for (int mx = 0; mx < qr.getSize(); ++mx) {
            if (!qr.getModule(mx, my)) {
                continue;
            }
            const int x0 = (mx + BORDER_MODULES) * MODULE_PIXELS;
            const int y0 = (my + BORDER_MODULES) * MODULE_PIXELS;
            for (int y = y0; y < y0 + MODULE_PIXELS; ++y) {
                std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(side);
                std::fill(row + x0, row + x0 + MODULE_PIXELS, BLACK);
            }
        }
    }
    return pixels;
}

std::string encode_gray_png(const std::vector<std::uint8_t>& pixels, int side) {
    spng_ctx_ptr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        throw std::runtime_error("PNG encoding failed: no encoder context");
    }
    check_spng(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "output to memory");

    spng_ihdr header{};
    header.width = static_cast<std::uint32_t>(side);
    header.height = static_cast<std::uint32_t>(side);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    check_spng(spng_set_ihdr(ctx.get(), &header), "header");
    check_spng(spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
               "image");

    std::size_t length = 0;
    int error = 0;
    std::unique_ptr<void, malloc_deleter> png(spng_get_png_buffer(ctx.get(), &length, &error));
    check_spng(error, "output");
    if (!png) {
        throw std::runtime_error("PNG encoding failed: no output");
    }
    return std::string(static_cast<const char*>(png.get()), length);
}

} // namespace

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                    (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                    std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        out += ALPHABET[(group >> 18) & 0x3F];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += ALPHABET[(group >> 6) & 0x3F];
        out += ALPHABET[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) {
            group |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        }
        out += ALPHABET[(group >> 18) & 0x3F];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string generate_qr_base64(const std::string& url) {
    if (url.find('\0') != std::string::npos) {
        throw std::invalid_argument("a QR text cannot hold a NUL byte");
    }
    // encodeText picks the smallest version that holds the text.
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(url.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    int side = 0;
    const std::vector<std::uint8_t> pixels = draw_symbol(qr, side);
    return base64_encode(encode_gray_png(pixels, side));
}

} // namespace quillmere
