// Scaling and JPEG encoding of captured frames: a captured image (32-bit
// blue, green, red, ignored-byte pixels) becomes one JPEG/JFIF colour image of
// exactly FRAME_WIDTH x FRAME_HEIGHT pixels, each direction scaled on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/capture.h"

namespace quillmere {

inline constexpr int FRAME_WIDTH = 1280;
inline constexpr int FRAME_HEIGHT = 720;
inline constexpr int JPEG_QUALITY = 55; // IJG scale

// Owns the encoder handle, the scaled image and the JPEG buffer; all three are
// allocated once, when the encoder is made. One thread at a time.
class frame_encoder {
public:
    frame_encoder(); // throws std::runtime_error when the JPEG encoder cannot start
    ~frame_encoder();
    frame_encoder(const frame_encoder&) = delete;
    frame_encoder& operator=(const frame_encoder&) = delete;

    // Scales `image` to FRAME_WIDTH x FRAME_HEIGHT and encodes it at
    // JPEG_QUALITY with 4:2:0 chroma. The bytes stay valid until the next
    // encode() or until the encoder goes. Throws std::runtime_error on an empty
    // or malformed image or an encoder failure.
    std::span<const std::uint8_t> encode(const captured_image& image);

private:
    void* handle_ = nullptr;              // tjhandle
    std::vector<std::uint8_t> scaled_;    // FRAME_WIDTH x FRAME_HEIGHT, BGRX
    std::uint8_t* jpeg_ = nullptr;        // tjAlloc'd, tjBufSize bytes
    unsigned long jpeg_capacity_ = 0;
};

} // namespace quillmere
