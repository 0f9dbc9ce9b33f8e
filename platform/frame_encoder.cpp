/*
 * Turns one captured image into JPEG bytes in two steps. libyuv scales it into the fixed-size
 * scaled_ buffer, then TurboJPEG compresses that buffer into jpeg_. That buffer was sized at
 * construction for the largest possible output, so encoding never reallocates. Each encode()
 * overwrites the bytes the previous call returned.
 */
#include "platform/frame_encoder.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <stdexcept>
#include <string>

namespace quillmere {

frame_encoder::frame_encoder() : scaled_(static_cast<std::size_t>(FRAME_WIDTH) * FRAME_HEIGHT * 4) {
    handle_ = tjInitCompress();
    if (handle_ == nullptr) throw std::runtime_error("cannot start the JPEG encoder");
    // tjBufSize gives the largest JPEG these dimensions and this subsampling can produce, which is
    // what lets encode() pass TJFLAG_NOREALLOC.
    jpeg_capacity_ = tjBufSize(FRAME_WIDTH, FRAME_HEIGHT, TJSAMP_420);
    jpeg_ = tjAlloc(static_cast<int>(jpeg_capacity_));
    if (jpeg_ == nullptr) {
        tjDestroy(handle_);
        throw std::runtime_error("cannot allocate the JPEG buffer");
    }
}

frame_encoder::~frame_encoder() {
    tjFree(jpeg_);
    tjDestroy(handle_);
}

std::span<const std::uint8_t> frame_encoder::encode(const captured_image& image) {
    // A stride below width * 4 would make rows overlap, so such an image is refused before libyuv
    // reads it.
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0 || image.stride < image.width * 4)
        throw std::runtime_error("malformed captured image");

    // libyuv's ARGB is stored blue, green, red, alpha: the captured byte order.
    if (libyuv::ARGBScale(image.pixels, image.stride, image.width, image.height, scaled_.data(), FRAME_WIDTH * 4,
                          FRAME_WIDTH, FRAME_HEIGHT, libyuv::kFilterBilinear) != 0)
        throw std::runtime_error("cannot scale the frame");

    unsigned char* out = jpeg_;
    // size goes in as the buffer's capacity and comes back as the JPEG's length.
    unsigned long size = jpeg_capacity_;
    if (tjCompress2(handle_, scaled_.data(), FRAME_WIDTH, FRAME_WIDTH * 4, FRAME_HEIGHT, TJPF_BGRX, &out, &size,
                    TJSAMP_420, JPEG_QUALITY, TJFLAG_NOREALLOC) != 0)
        throw std::runtime_error(std::string("cannot encode the frame: ") + tjGetErrorStr2(handle_));
    return {jpeg_, static_cast<std::size_t>(size)};
}

} // namespace quillmere
