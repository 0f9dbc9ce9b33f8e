// Test helpers that read images back the way a client would: Base64
// decoding, PNG decoding (libspng) and QR reading (zbarimg).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::test {

// RFC 4648 Base64 decoding; nothing when the text is not canonical Base64
// (wrong length, foreign character, misplaced padding).
std::optional<std::string> base64_decode(std::string_view text);

// A decoded PNG as 8-bit RGBA, row after row.
struct rgba_image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* at(int x, int y) const {
        return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) * 4;
    }
};

// Decodes PNG bytes; nothing when they are not a valid PNG.
std::optional<rgba_image> decode_png(std::string_view png);

// Whether the bytes start with the 8-byte PNG signature.
bool has_png_signature(std::string_view bytes);

// Runs `argv` (looked up on PATH, no shell; its standard error discarded),
// returns its standard output and sets `exit_status` (-1 when it could not
// be started or did not exit normally).
std::string run_program(const std::vector<std::string>& argv, int& exit_status);

// The texts that zbarimg reads from the PNG bytes, one per symbol found.
std::vector<std::string> read_qr_codes(std::string_view png);

} // namespace quillmere::test
