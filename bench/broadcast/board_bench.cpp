/*
 * Provides the benchmark pieces declared in the header: a painter with its own X connection that
 * draws on the root window, a viewer that reads "/board-stream" on its own thread, and small
 * helpers. Every painter call takes the impl mutex, draws through one shared GC, and ends with
 * XSync. The viewer's thread collects the HTTP head, removes chunked coding if present, and cuts
 * the body into JPEG parts, each passed to on_part. A probe works in steps: look_for arms it,
 * on_part records the first matching part, and run() stamps the arrival of the next part head.
 * Callers poll probe_done and then read probe_result.
 */
#include "bench/broadcast/board_bench.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace quillmere::bench {

// Returns the first marker whose three channels each differ from the given ones by less than 50.
// For example, (200, 60, 40) against (230, 30, 30) differs by 30, 30 and 10, so it gives 0.
int marker_index(int r, int g, int b) {
    for (int i = 0; i < 3; ++i) {
        const colour& c = MARKER_COLOURS[i];
        if (std::abs(r - c.r) < 50 && std::abs(g - c.g) < 50 && std::abs(b - c.b) < 50) return i;
    }
    return -1;
}

// ---- board_painter ----

namespace {
constexpr int BOARD_WIDTH = 1920, BOARD_HEIGHT = 1080, LINE_HEIGHT = 13;

// Builds a line from words picked by the generator, each followed by a space, and cuts it to
// exactly `length` characters, so the last word may be cut short. A length of 0 gives an empty
// string.
std::string text_line(std::mt19937& random, std::size_t length) {
    static const char* words[] = {"the",   "board", "lesson", "x =",   "f(x)",  "(a+b)", "2024", "chapter",
                                  "notes", "page",  "sum",    "class", "today", "=",     "42",   "proof"};
    std::string line;
    while (line.size() < length) line += std::string(words[random() % 16]) + " ";
    return line.substr(0, length);
}
// Draws `small` at twice its size on `target` at (x, y).
void put_doubled(Display* d, Drawable target, GC gc, XImage* small, int x, int y) {
    // Nearest-neighbour doubling: each destination pixel reads source pixel (column / 2, row / 2),
    // so each source pixel becomes a 2x2 block. The low three bytes of the pixel value are stored
    // in order from the lowest byte, and the fourth byte is zero.
    const int width = small->width * 2, height = small->height * 2;
    // Four bytes per pixel matches the 32-bit pad given to XCreateImage, with bytes_per_line 0
    // left for Xlib to work out.
    std::vector<char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const unsigned long p = XGetPixel(small, column / 2, row / 2);
            char* out = pixels.data() + (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + column) * 4;
            out[0] = static_cast<char>(p & 0xff);
            out[1] = static_cast<char>((p >> 8) & 0xff);
            out[2] = static_cast<char>((p >> 16) & 0xff);
            out[3] = 0;
        }
    XImage* big = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)),
                               static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap, 0, pixels.data(),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    XPutImage(d, target, gc, big, 0, 0, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    big->data = nullptr; // the vector owns the pixels
    // XDestroyImage frees a non-null data pointer, so clearing it first keeps the vector's buffer
    // from being freed twice.
    XDestroyImage(big);
}
} // namespace

// State shared by all painter calls. `random` has a fixed seed and is used only by scroll_line, so
// scrolled lines follow the same sequence on every run. `video` is a cached XImage drawn from
// `video_pixels` and is rebuilt only when the box size changes.
struct board_painter::impl {
    Display* display = nullptr;
    Window root = 0;
    GC gc = nullptr;
    std::mt19937 random{7};
    XImage* video = nullptr;
    std::vector<char> video_pixels;
    std::mutex mutex; // one drawing at a time: the connection is not shared safely

    // Packs a colour as 0xRRGGBB; for example, {230, 30, 30} gives 0xE61E1E. A channel above 255
    // would spill into the channel above it.
    unsigned long pixel(colour c) const {
        return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
               static_cast<unsigned long>(c.b);
    }
};

// If the display cannot be opened, impl is deleted here, because a constructor that throws never
// runs the destructor.
board_painter::board_painter(const std::string& display) : impl_(new impl) {
    impl_->display = XOpenDisplay(display.c_str());
    if (impl_->display == nullptr) {
        delete impl_;
        throw std::runtime_error("cannot open display " + display);
    }
    impl_->root = DefaultRootWindow(impl_->display);
    // The GC keeps its state between calls: the foreground colour and line attributes one method
    // sets stay for the next, which is why each method sets the foreground it needs.
    impl_->gc = XCreateGC(impl_->display, impl_->root, 0, nullptr);
}

board_painter::~board_painter() {
    if (impl_->video != nullptr) {
        impl_->video->data = nullptr; // the vector owns the pixels
        XDestroyImage(impl_->video);
    }
    XFreeGC(impl_->display, impl_->gc);
    XCloseDisplay(impl_->display);
    delete impl_;
}

// Text is drawn on a 960x540 pixmap, read back, and doubled into a 1920x1080 pixmap. That pixmap
// is set as the root window's background, so clearing the window or an expose redraws the text.
void board_painter::text_board(unsigned seed, bool slide) {
    std::lock_guard lock(impl_->mutex);
    // Text of a document read from the back of a classroom: the 6x13 core
    // font drawn at half size, then doubled, in paragraphs with margins.
    Display* d = impl_->display;
    const int depth = DefaultDepth(d, DefaultScreen(d));
    constexpr int HALF_W = BOARD_WIDTH / 2, HALF_H = BOARD_HEIGHT / 2;
    Pixmap half = XCreatePixmap(d, impl_->root, HALF_W, HALF_H, static_cast<unsigned>(depth));
    XSetForeground(d, impl_->gc, 0xffffff);
    XFillRectangle(d, half, impl_->gc, 0, 0, HALF_W, HALF_H);
    XSetForeground(d, impl_->gc, 0x000000);
    // A local generator seeded from `seed` means the same seed always gives the same board, and it
    // leaves impl_->random untouched.
    std::mt19937 random(seed);
    if (slide) {
        // A title, then bullets with room between them.
        const std::string title = text_line(random, 40);
        XDrawString(d, half, impl_->gc, 60, 50, title.c_str(), static_cast<int>(title.size()));
        // Bullets start at y 100 and step down by 30 while y stays below 500, which gives 14
        // bullets.
        for (int y = 100; y < HALF_H - 40; y += 2 * LINE_HEIGHT + 4) {
            const std::string line = "- " + text_line(random, 50 + random() % 40);
            XDrawString(d, half, impl_->gc, 60, y, line.c_str(), static_cast<int>(line.size()));
        }
    } else {
        // The loop covers y = 30, 45, ... 525, so n runs from 0 to 32. In each group of 7 rows,
        // row 5 is a short closing line and row 6 stays blank.
        for (int y = 30, n = 0; y < HALF_H - 20; y += LINE_HEIGHT + 2, ++n) {
            if (n % 7 == 6) continue; // a gap between paragraphs
            const std::string line = text_line(random, n % 7 == 5 ? 60 + random() % 60 : 140 + random() % 6);
            XDrawString(d, half, impl_->gc, 30, y, line.c_str(), static_cast<int>(line.size()));
        }
    }
    // The half-size picture is fetched back from the server as an image because put_doubled reads
    // pixels on the client side.
    XImage* small = XGetImage(d, half, 0, 0, HALF_W, HALF_H, AllPlanes, ZPixmap);
    XFreePixmap(d, half);
    Pixmap pixmap = XCreatePixmap(d, impl_->root, BOARD_WIDTH, BOARD_HEIGHT, static_cast<unsigned>(depth));
    put_doubled(d, pixmap, impl_->gc, small, 0, 0);
    XDestroyImage(small);
    XSetWindowBackgroundPixmap(d, impl_->root, pixmap);
    XClearWindow(d, impl_->root);
    // The server keeps the background once it is set, so the pixmap can be freed right away.
    XFreePixmap(d, pixmap);
    // XSync returns only after the server has processed the drawing, so any timing taken after
    // this call starts with the board already changed.
    XSync(d, False);
}

// Draws on the window, not on the background pixmap, so a later text_board or XClearWindow paints
// over the filled box.
void board_painter::fill(const box& b, colour c) {
    std::lock_guard lock(impl_->mutex);
    XSetForeground(impl_->display, impl_->gc, impl_->pixel(c));
    XFillRectangle(impl_->display, impl_->root, impl_->gc, b.x, b.y, static_cast<unsigned>(b.width),
                   static_cast<unsigned>(b.height));
    XSync(impl_->display, False);
}

// Moves rows 30 to 1079 of the left 1400 pixels up by ROW (2 * (13 + 2) = 30). It then draws one
// line on a 700x15 strip and doubles it into the last 30 rows, starting at y 1050.
void board_painter::scroll_line() {
    // Lines as those of text_board(): the core font at half size, doubled.
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->display;
    constexpr int ROW = 2 * (LINE_HEIGHT + 2);
    XCopyArea(d, impl_->root, impl_->root, impl_->gc, 0, ROW, SCROLL_WIDTH, BOARD_HEIGHT - ROW, 0, 0);
    Pixmap half = XCreatePixmap(d, impl_->root, SCROLL_WIDTH / 2, ROW / 2,
                                static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    XSetForeground(d, impl_->gc, 0xffffff);
    XFillRectangle(d, half, impl_->gc, 0, 0, SCROLL_WIDTH / 2, ROW / 2);
    XSetForeground(d, impl_->gc, 0x000000);
    // Uses the shared generator, so each call continues its sequence and gives a line of 100 to
    // 109 characters.
    const std::string line = text_line(impl_->random, 100 + impl_->random() % 10);
    XDrawString(d, half, impl_->gc, 15, ROW / 2 - 3, line.c_str(), static_cast<int>(line.size()));
    XImage* small = XGetImage(d, half, 0, 0, SCROLL_WIDTH / 2, ROW / 2, AllPlanes, ZPixmap);
    XFreePixmap(d, half);
    put_doubled(d, impl_->root, impl_->gc, small, 0, BOARD_HEIGHT - ROW);
    XDestroyImage(small);
    XSync(d, False);
}

void board_painter::stroke(int x0, int y0, int x1, int y1, colour c) {
    std::lock_guard lock(impl_->mutex);
    XSetForeground(impl_->display, impl_->gc, impl_->pixel(c));
    // Width 3 with round caps and joins, so consecutive segments of a stroke join smoothly.
    XSetLineAttributes(impl_->display, impl_->gc, 3, LineSolid, CapRound, JoinRound);
    XDrawLine(impl_->display, impl_->root, impl_->gc, x0, y0, x1, y1);
    XSync(impl_->display, False);
}

void board_painter::video_frame(const box& b, int step) {
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->display;
    // The image wraps the vector's buffer directly, so the two are rebuilt together. The old image
    // is destroyed, with its data cleared, before assign can move the buffer.
    if (impl_->video == nullptr || impl_->video->width != b.width || impl_->video->height != b.height) {
        if (impl_->video != nullptr) {
            impl_->video->data = nullptr;
            XDestroyImage(impl_->video);
        }
        impl_->video_pixels.assign(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height) * 4, 0);
        Visual* visual = DefaultVisual(d, DefaultScreen(d));
        impl_->video = XCreateImage(d, visual, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap, 0,
                                    impl_->video_pixels.data(), static_cast<unsigned>(b.width),
                                    static_cast<unsigned>(b.height), 32, 0);
    }
    auto* p = reinterpret_cast<std::uint8_t*>(impl_->video_pixels.data());
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x, p += 4) {
            // Byte values wrap modulo 256; for example, x 300 at step 10 gives 370, stored as 114.
            // Each step shifts the gradient.
            p[0] = static_cast<std::uint8_t>(x + step * 7);     // blue
            p[1] = static_cast<std::uint8_t>(y * 2 - step * 5); // green
            p[2] = static_cast<std::uint8_t>((x + y) / 2 + step * 3);
            p[3] = 0;
        }
    XPutImage(d, impl_->root, impl_->gc, impl_->video, 0, 0, b.x, b.y, static_cast<unsigned>(b.width),
              static_cast<unsigned>(b.height));
    XSync(d, False);
}

void board_painter::sync() {
    std::lock_guard lock(impl_->mutex);
    XSync(impl_->display, False);
}

// ---- stream_viewer ----

int marker_in_frame(std::string_view jpeg) {
    // Asking libjpeg-turbo for 160x90 makes it decode at a reduced scale that fits. A failed
    // handle or a failed decode both give -2.
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return -2;
    constexpr int W = 160, H = 90;
    std::vector<unsigned char> rgb(W * H * 3);
    const int rc = tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                 static_cast<unsigned long>(jpeg.size()), rgb.data(), W, 0, H, TJPF_RGB, 0);
    tjDestroy(handle);
    if (rc != 0) return -2;
    // The middle of MARKER_BOX, scaled from 1920x1080 to 160x90.
    const int cx = (MARKER_BOX.x + MARKER_BOX.width / 2) * W / 1920;
    const int cy = (MARKER_BOX.y + MARKER_BOX.height / 2) * H / 1080;
    int r = 0, g = 0, b = 0;
    // The half-open ranges cover 4x4 = 16 pixels (x 134 to 137, y 13 to 16), hence the division by
    // 16 below.
    for (int y = cy - 2; y < cy + 2; ++y)
        for (int x = cx - 2; x < cx + 2; ++x) {
            const unsigned char* px = rgb.data() + (y * W + x) * 3;
            r += px[0];
            g += px[1];
            b += px[2];
        }
    return marker_index(r / 16, g / 16, b / 16);
}

namespace {

// Every part must start with exactly these 37 bytes; run() stops at the first part that does not.
constexpr std::string_view PART_HEAD = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
// A part ends at the JPEG end marker FF D9 followed by CR LF.
constexpr std::string_view JPEG_END = "\xff\xd9\r\n";

// SOCK_CLOEXEC keeps the viewer's descriptor out of programs spawned later.
int plain_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Undoes the chunked transfer coding of a reply body as bytes arrive.
class dechunker {
public:
    // Appends the body bytes in `wire` to `body`.
    void feed(std::string_view wire, std::string& body) {
        // The state lives in the members, so a chunk-size line or chunk data split across recv
        // calls carries over to the next feed. For example, "5\r\nhello\r\n" reads size 5, appends
        // "hello", then skips the two bytes after it.
        for (std::size_t i = 0; i < wire.size();) {
            if (data_left_ > 0) {
                const std::size_t n = std::min(data_left_, wire.size() - i);
                body.append(wire.substr(i, n));
                data_left_ -= n;
                i += n;
                // The two bytes after each chunk's data (its CR LF) are skipped, not parsed.
                if (data_left_ == 0) skip_crlf_ = 2;
            } else if (skip_crlf_ > 0) {
                --skip_crlf_;
                ++i;
            } else {
                const char c = wire[i++];
                if (c == '\n') {
                    // The size is hex, and strtoull stops at the first non-hex character, so
                    // "1a;x" gives 26.
                    data_left_ = std::strtoull(line_.c_str(), nullptr, 16);
                    line_.clear();
                } else if (c != '\r') {
                    line_ += c;
                }
            }
        }
    }

private:
    // Bytes of chunk data still to copy.
    std::size_t data_left_ = 0;
    int skip_crlf_ = 0;
    std::string line_;
};

} // namespace

stream_viewer::stream_viewer(const std::string& address, const std::function<int()>& make_socket) {
    fd_ = make_socket ? make_socket() : plain_socket();
    if (fd_ < 0) throw std::runtime_error("cannot make a viewer socket");
    if (!make_socket && address.starts_with("127.")) {
        // Each viewer on loopback is a device of its own (127.0.0.10 and on),
        // as in a classroom, so no one address holds more than its share.
        static std::atomic<std::uint32_t> next_device{0};
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + 10 + next_device++ % 240);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot bind a viewer socket");
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5555);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect to " + address + ":5555");
    }
    const std::string request = "GET /board-stream HTTP/1.1\r\nHost: " + address + ":5555\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    // The thread starts last, once fd_ is connected and the request is sent, and it uses `this`
    // until the destructor joins it.
    thread_ = std::thread([this] { run(fd_); });
}

// shutdown makes a blocked recv return, so the thread sees the end and exits. The descriptor is
// closed only after join, so the number cannot be reused while the thread still reads it.
stream_viewer::~stream_viewer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

// Re-arming discards any earlier result and any pending head stamp, so a head that arrives before
// the new match cannot set next_head.
void stream_viewer::look_for(const probe& p) {
    std::lock_guard lock(mutex_);
    probe_ = p;
    found_.reset();
    waiting_head_ = false;
}

std::optional<part_timing> stream_viewer::probe_result() {
    std::lock_guard lock(mutex_);
    return found_;
}

bool stream_viewer::probe_done() {
    std::lock_guard lock(mutex_);
    return found_ && !waiting_head_;
}

// The counters and last_jpeg_ are written only by the reader thread, so last_jpeg_ needs no lock.
// The probe is copied under the lock, but the JPEG is decoded outside it, so look_for and
// probe_result never wait on a decode.
void stream_viewer::on_part(std::string_view jpeg, bench_clock::time_point now) {
    ++parts_;
    if (jpeg == last_jpeg_) ++repeats_;
    last_jpeg_.assign(jpeg);
    std::optional<probe> p;
    {
        std::lock_guard lock(mutex_);
        // Only the first match counts, and only for a part received strictly after `since`.
        if (probe_ && !found_ && now > probe_->since) p = probe_;
    }
    if (!p || marker_in_frame(jpeg) != p->expected) return;
    std::lock_guard lock(mutex_);
    found_ = part_timing{now, std::nullopt, jpeg.size()};
    waiting_head_ = true;
}

// Parts that arrive in one recv share that recv's timestamp `now`.
void stream_viewer::run(int fd) {
    std::string wire, body;
    bool in_body = false;
    dechunker chunks;
    bool chunked = false;
    std::size_t scan_from = 0; // where the search for the JPEG's end goes on
    char buffer[65536];
    while (!stop_) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const auto now = bench_clock::now();
        std::string_view got(buffer, static_cast<std::size_t>(n));
        if (!in_body) {
            wire.append(got);
            const std::size_t end = wire.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::string head = wire.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            chunked = head.find("transfer-encoding: chunked") != std::string::npos;
            // `got` points into `wire`, so it must be fed to the body before `wire` is cleared
            // below.
            got = std::string_view(wire).substr(end + 4);
            in_body = true;
        }
        const std::size_t before = body.size();
        if (chunked)
            chunks.feed(got, body);
        else
            body.append(got);
        // Counts body bytes after chunked coding is removed, not bytes on the wire.
        body_bytes_ += static_cast<long long>(body.size() - before);
        if (!wire.empty()) wire.clear();
        // Whole parts and whole heads in what has arrived.
        for (;;) {
            if (body.size() < PART_HEAD.size()) break;
            if (std::string_view(body).substr(0, PART_HEAD.size()) != PART_HEAD) {
                ended_ = true; // not the part format
                return;
            }
            {
                std::lock_guard lock(mutex_);
                // Once the found part has been erased, a complete PART_HEAD at the front of the
                // body marks the next head's arrival.
                if (waiting_head_) {
                    found_->next_head = now;
                    waiting_head_ = false;
                }
            }
            const std::size_t end = body.find(JPEG_END, std::max(scan_from, PART_HEAD.size()));
            if (end == std::string::npos) {
                // The search resumes three bytes before the end, so an end marker split across two
                // recvs is still found; a body of 1000 bytes resumes at 997.
                scan_from = body.size() >= JPEG_END.size() ? body.size() - JPEG_END.size() + 1 : 0;
                break;
            }
            const std::size_t part_end = end + JPEG_END.size();
            // The JPEG keeps FF D9 but not the CR LF. With the 37-byte head and the marker at
            // 1037, the JPEG is bytes 37 to 1038, and the part ends at 1041.
            on_part(std::string_view(body).substr(PART_HEAD.size(), end + 2 - PART_HEAD.size()), now);
            body.erase(0, part_end);
            scan_from = 0;
        }
    }
    ended_ = true;
}

// ---- helpers ----

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Picks the rank nearest to p * (n - 1); for 10 values and p 0.9, 8.1 + 0.5 truncates to 8,
    // the ninth smallest. p must lie in [0, 1].
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the two middle values, so {1, 2, 3, 4} gives 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_between(bench_clock::time_point a, bench_clock::time_point b) {
    // Negative when `b` is earlier than `a`.
    return std::chrono::duration<double, std::milli>(b - a).count();
}

namespace {
// Standard output goes to `output`, truncated and created with mode 0600, and standard error goes
// to /dev/null. `args` must not be empty, because argv[0] names the program searched on PATH. The
// result is false when the spawn or the wait fails, or when the program exits non-zero or through
// a signal.
bool run_to(const std::vector<std::string>& args, const char* output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Passing environ lets the child inherit this process's environment.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

bool run_program(const std::vector<std::string>& args) { return run_to(args, "/dev/null"); }

std::string program_output(const std::vector<std::string>& args) {
    quillmere::e2e::temp_dir dir;
    const std::string file = (dir.path() / "output").string();
    // The exit status is ignored: whatever the program wrote is returned, possibly nothing.
    run_to(args, file.c_str());
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

quillmere::e2e::host_options bench_host() {
    quillmere::e2e::host_options options;
    // An unset or empty variable leaves the default program in place.
    if (const char* program = std::getenv("QM_BENCH_HOST"); program != nullptr && *program != 0)
        options.program = program;
    return options;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace quillmere::bench
