// The QR images of the two connection addresses, carried as Base64 text of a
// PNG file inside the control hub page.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Base64 of `bytes`: RFC 4648 standard alphabet ("+", "/"), "=" padding, no
// line breaks. The result's length is a multiple of 4. Any thread.
std::string base64_encode(std::string_view bytes);

// The PNG image of a QR code (smallest version that holds `url` at medium
// error correction) of the whole text `url`, 10 pixels per module with a
// 4-module white border, black on white, 8-bit grayscale, returned as Base64.
// The image side is (17 + 4 * version + 8) * 10 pixels. Writes no file.
// Throws std::invalid_argument for a text holding a NUL byte, and
// std::runtime_error (or the QR encoder's std::length_error) when the QR or
// PNG encoder fails. Any thread; called at start-up only.
std::string generate_qr_base64(const std::string& url);

} // namespace quillmere
