// Test helpers for the board stream: reading frame parts and JPEG images
// back as a viewer would, and desktops painted for capture tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmere::test {

// A JPEG decoded to 8-bit red, green, blue.
struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* at(int x, int y) const {
        return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
    }
};

// Decodes JPEG bytes (TurboJPEG); nothing when they are not a whole JPEG.
std::optional<rgb_image> decode_jpeg(std::string_view jpeg);

// The JPEG of one frame part, checked byte by byte against the part's form
// ("--frame" CR LF "Content-Type: image/jpeg" CR LF CR LF, image, CR LF);
// nothing when the part does not have that form.
std::optional<std::string_view> jpeg_of_part(std::string_view part);

// Whether every pixel lies within `tolerance` of (r, g, b).
bool all_near(const rgb_image& image, int r, int g, int b, int tolerance = 12);

// Whether the pixel at `rgb` lies within `tolerance` of `colour` (0xRRGGBB) in each channel.
bool pixel_near(const std::uint8_t* rgb, std::uint32_t colour, int tolerance = 16);

// Draws a busy desktop on the whole screen: many overlapping rectangles,
// lines and lines of text in many colours, the same for the same seed. The
// drawing stays until the server ends.
void paint_busy_desktop(const std::string& display, unsigned seed = 1);

// Sets the root window's background to (r, g, b) and clears it.
void paint_root(const std::string& display, int r, int g, int b);

// A board that keeps changing: while it lives, a square at (x, y) of the
// root window is filled with a new colour every `period_ms` by an X client
// of its own; the rest of the screen stays as it is.
class moving_picture {
public:
    moving_picture(const std::string& display, int x, int y, int size = 40, int period_ms = 15);
    ~moving_picture();
    moving_picture(const moving_picture&) = delete;
    moving_picture& operator=(const moving_picture&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread painter_;
};

} // namespace quillmere::test
