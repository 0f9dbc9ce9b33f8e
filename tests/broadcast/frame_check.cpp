/*
 * Turns the board stream's output back into pixels for checks, and paints X displays for capture
 * tests. decode_jpeg and jpeg_of_part work together: a frame part is first stripped to its JPEG
 * bytes, which are then decoded to packed RGB that all_near and pixel_near compare channel by
 * channel. Each painting helper opens its own connection to the named display and closes it before
 * returning. The exception is moving_picture, whose painter thread owns its connection until the
 * object is destroyed. A display that cannot be opened raises std::runtime_error.
 */
#include "tests/broadcast/frame_check.h"

#include <X11/Xlib.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace quillmere::test {

std::optional<rgb_image> decode_jpeg(std::string_view jpeg) {
    // The handle is destroyed at the end on every path after this point, so a failed header read
    // or decode only leaves result empty.
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return std::nullopt;
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    std::optional<rgb_image> result;
    if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        // Three bytes per pixel with no row padding, matching the pitch of width * 3 passed below;
        // a 1280x720 image needs 2764800 bytes.
        rgb_image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
        if (tjDecompress2(handle, data, jpeg.size(), image.pixels.data(), width, width * 3, height, TJPF_RGB, 0) ==
            0)
            result = std::move(image);
    }
    tjDestroy(handle);
    return result;
}

std::optional<std::string_view> jpeg_of_part(std::string_view part) {
    // The head is 37 bytes, so a part must be at least 39 bytes long; a 100-byte part yields the
    // 61 bytes from offset 37, leaving out the closing CR LF.
    constexpr std::string_view head = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
    if (part.size() < head.size() + 2 || part.substr(0, head.size()) != head ||
        part.substr(part.size() - 2) != "\r\n")
        return std::nullopt;
    return part.substr(head.size(), part.size() - head.size() - 2);
}

bool pixel_near(const std::uint8_t* rgb, std::uint32_t colour, int tolerance) {
    // For 0xC82810 this gives {0xC8, 0x28, 0x10}. The bytes of rgb are promoted to int, so the
    // differences below may be negative before std::abs.
    const int want[3] = {static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xff),
                         static_cast<int>(colour & 0xff)};
    for (int i = 0; i < 3; ++i)
        if (std::abs(rgb[i] - want[i]) > tolerance) return false;
    return true;
}

bool all_near(const rgb_image& image, int r, int g, int b, int tolerance) {
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const auto* p = image.at(x, y);
            if (std::abs(p[0] - r) > tolerance || std::abs(p[1] - g) > tolerance || std::abs(p[2] - b) > tolerance)
                return false;
        }
    return true;
}

void paint_busy_desktop(const std::string& display_name, unsigned seed) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open " + display_name);
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    // Drawn into a pixmap that becomes the root background, so it stays.
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), width, height, DefaultDepth(display, screen));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    // Each call advances state by a multiply and add, wrapping in unsigned arithmetic, and returns
    // its upper bits, so one seed on a screen of one size gives the same sequence of shapes.
    unsigned state = seed;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    XSetForeground(display, gc, 0xF0F0F0);
    XFillRectangle(display, pixmap, gc, 0, 0, width, height);
    // Rectangles are 20 to 319 pixels wide and 10 to 209 high, start anywhere on the screen and
    // may run off its edge.
    for (int i = 0; i < 400; ++i) {
        XSetForeground(display, gc, next() & 0xFFFFFF);
        XFillRectangle(display, pixmap, gc, next() % width, next() % height, 20 + next() % 300, 10 + next() % 200);
    }
    for (int i = 0; i < 600; ++i) {
        XSetForeground(display, gc, next() & 0xFFFFFF);
        XDrawLine(display, pixmap, gc, next() % width, next() % height, next() % width, next() % height);
    }
    XSetForeground(display, gc, 0x000000);
    const std::string text = "The quick brown fox jumps over the lazy dog 0123456789 lesson notes: x^2 + y^2 = r^2";
    // One row of text every 14 pixels from y = 12, each row shifted right by 0 to 199 pixels.
    for (int y = 12; y < height; y += 14)
        XDrawString(display, pixmap, gc, static_cast<int>(next() % 200), y, text.c_str(), static_cast<int>(text.size()));
    // The server keeps its own reference to a window's background pixmap, so freeing the pixmap
    // below does not remove the picture; XSync makes every request reach the server before the
    // connection closes.
    XSetWindowBackgroundPixmap(display, DefaultRootWindow(display), pixmap);
    XClearWindow(display, DefaultRootWindow(display));
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    XCloseDisplay(display);
}

void paint_root(const std::string& display_name, int r, int g, int b) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open " + display_name);
    Window root = DefaultRootWindow(display);
    // On the 24-bit screens these tests start, this packed 0xRRGGBB value is the pixel for (r, g,
    // b).
    XSetWindowBackground(display, root, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
    XClearWindow(display, root);
    XSync(display, False);
    XCloseDisplay(display);
}

moving_picture::moving_picture(const std::string& display_name, int x, int y, int size, int period_ms) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open " + display_name);
    // The connection is used only by this thread, which closes it after stopping; if opening fails
    // the constructor throws before any thread exists, so the destructor never runs without a
    // thread to join.
    painter_ = std::thread([this, display, x, y, size, period_ms] {
        GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
        // IncludeInferiors makes the fill draw over any child windows at the square as well as
        // over the root.
        XSetSubwindowMode(display, gc, IncludeInferiors);
        unsigned long colour = 0x204060;
        // stop_ is checked once per period, so destruction waits up to one period plus one fill.
        while (!stop_) {
            colour = (colour * 1103515245u + 12345u) & 0xFFFFFF;
            XSetForeground(display, gc, colour);
            XFillRectangle(display, DefaultRootWindow(display), gc, x, y, static_cast<unsigned>(size),
                           static_cast<unsigned>(size));
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        }
        XFreeGC(display, gc);
        XCloseDisplay(display);
    });
}

moving_picture::~moving_picture() {
    // Joining is required: destroying a joinable std::thread calls std::terminate.
    stop_ = true;
    painter_.join();
}

} // namespace quillmere::test
