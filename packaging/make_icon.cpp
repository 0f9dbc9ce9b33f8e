// make_icon: draws the program's icon, a board on a stand with a QR-like mark
// on it, as SVG or as a PNG of a given size, from one list of shapes so that
// every size shows the same picture.
//
//   make_icon svg OUT.svg
//   make_icon png SIZE OUT.png
#include <spng.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Shape coordinates are in this 128-unit square; the SVG uses it as its viewBox, and raster()
// scales it by canvas / size.
constexpr double canvas = 128.0; // the shapes' coordinate space

struct colour {
    std::uint8_t r, g, b;
};

struct shape { // an axis-aligned rectangle with rounded corners
    double x, y, w, h, radius;
    colour fill;
};

constexpr colour frame{0x37, 0x47, 0x4f};
constexpr colour surface{0xf7, 0xf9, 0xfb};
constexpr colour ink{0x1a, 0x23, 0x7e};

// The mark: 11 by 11 modules, with three square finder marks.
constexpr const char* mark_rows[] = {
    "#####.#####", //
    "#...#.#...#", //
    "#.#.#.#.#.#", //
    "#...#.#...#", //
    "#####.#####", //
    "...........", //
    "#####.#.#..", //
    "#...#..###.", //
    "#.#.#.#..##", //
    "#...#.##.#.", //
    "#####..#.##", //
};
// These are the mark's top-left corner and the side of one module, in canvas units. The 11-module
// mark spans 44 units (x 42 to 86, y 32 to 76), inside the writing surface (x 14 to 114, y 18 to
// 88).
constexpr double mark_x = 42, mark_y = 32, module = 4;

// Order matters: later shapes paint over earlier ones, by document order in the SVG and by
// searching from the end in raster(). So the surface covers the frame and the mark covers the
// surface.
std::vector<shape> icon_shapes() {
    std::vector<shape> shapes = {
        {30, 88, 8, 32, 2, frame},    // left leg
        {90, 88, 8, 32, 2, frame},    // right leg
        {8, 12, 112, 82, 7, frame},   // board frame
        {14, 18, 100, 70, 3, surface}, // writing surface
        {24, 94, 80, 6, 2, frame},    // pen tray
    };
    // Each '#' cell becomes one square ink module; '.' cells leave the surface showing.
    for (int row = 0; row < 11; ++row)
        for (int col = 0; col < 11; ++col)
            if (mark_rows[row][col] == '#')
                shapes.push_back({mark_x + col * module, mark_y + row * module, module, module, 0, ink});
    return shapes;
}

// The rectangle test is half-open. With a radius, a point in a corner square must lie within the
// radius of that corner's centre; elsewhere the nearest centre shares a coordinate with the point,
// so it passes. Example: shape at 0,0 with radius 7 and point 1,1 gives centre 7,7 and distance
// squared 72 > 49, so the point is outside.
bool inside(const shape& s, double px, double py) {
    if (px < s.x || py < s.y || px >= s.x + s.w || py >= s.y + s.h) return false;
    double r = s.radius;
    if (r <= 0) return true;
    // Distance to the nearest corner centre, for points in a corner square.
    double cx = px < s.x + r ? s.x + r : (px > s.x + s.w - r ? s.x + s.w - r : px);
    double cy = py < s.y + r ? s.y + r : (py > s.y + s.h - r ? s.y + s.h - r : py);
    double dx = px - cx, dy = py - cy;
    return dx * dx + dy * dy <= r * r;
}

std::string hex(colour c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

std::string svg() {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" viewBox=\"0 0 128 128\">\n"
                      "  <title>Quillmere Board Host</title>\n";
    for (const shape& s : icon_shapes()) {
        char line[200];
        // %g prints whole numbers without a decimal point, e.g. 30 rather than 30.000000.
        std::snprintf(line, sizeof line, "  <rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\"", s.x, s.y, s.w, s.h);
        out += line;
        if (s.radius > 0) {
            std::snprintf(line, sizeof line, " rx=\"%g\"", s.radius);
            out += line;
        }
        out += " fill=\"" + hex(s.fill) + "\"/>\n";
    }
    return out + "</svg>\n";
}

// RGBA pixels, each the average of 8 by 8 samples (transparent where no shape is).
std::vector<std::uint8_t> raster(int size) {
    constexpr int samples = 8;
    const std::vector<shape> shapes = icon_shapes();
    // This is canvas units per pixel. At size 64 each pixel spans 2 units, and sample sx lands at
    // (x + (sx + 0.5) / 8) * 2.
    const double scale = canvas / size;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    double px = (x + (sx + 0.5) / samples) * scale;
                    double py = (y + (sy + 0.5) / samples) * scale;
                    // The search runs from the topmost shape down and stops at the first hit, so
                    // each sample takes exactly one colour; a sample that hits no shape adds
                    // nothing.
                    for (auto s = shapes.rbegin(); s != shapes.rend(); ++s) {
                        if (!inside(*s, px, py)) continue;
                        r += s->fill.r, g += s->fill.g, b += s->fill.b;
                        ++covered;
                        break;
                    }
                }
            }
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            // The colour averages only the covered samples, so edge pixels keep the shape's colour
            // rather than fading toward black; uncovered pixels keep the zero bytes the vector was
            // made with.
            if (covered > 0) {
                p[0] = static_cast<std::uint8_t>(std::lround(r / covered));
                p[1] = static_cast<std::uint8_t>(std::lround(g / covered));
                p[2] = static_cast<std::uint8_t>(std::lround(b / covered));
            }
            // Alpha is the covered fraction: 48 of 64 samples gives lround(191.25) = 191.
            p[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (samples * samples)));
        }
    }
    return pixels;
}

bool write_png(int size, const std::string& path) {
    std::vector<std::uint8_t> pixels = raster(size);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (ctx == nullptr) return false;
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(size);
    ihdr.height = static_cast<std::uint32_t>(size);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    int error = spng_set_ihdr(ctx, &ihdr);
    if (error == 0) error = spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t length = 0;
    // An error from spng_set_ihdr or from encoding skips the fetch. On any failure png stays null
    // and error holds the code for the message.
    void* png = error == 0 ? spng_get_png_buffer(ctx, &length, &error) : nullptr;
    spng_ctx_free(ctx);
    if (png == nullptr) {
        std::fprintf(stderr, "make_icon: cannot encode the PNG: %s\n", spng_strerror(error));
        return false;
    }
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(png), static_cast<std::streamsize>(length));
    std::free(png);
    // Success needs the file to open and every byte to reach it; flush returns the stream, whose
    // state also reports an earlier failure.
    return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char** argv) {
    std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "svg" && argc == 3) {
        std::ofstream out(argv[2]);
        out << svg();
        return out.flush() ? 0 : 1;
    }
    if (kind == "png" && argc == 4) {
        int size = std::atoi(argv[2]);
        // std::atoi gives 0 for text that is not a number, and this range refuses that along with
        // sizes outside 16 to 1024.
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "make_icon: size must be 16 to 1024\n");
            return 2;
        }
        return write_png(size, argv[3]) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: make_icon svg OUT.svg | make_icon png SIZE OUT.png\n");
    return 2;
}
