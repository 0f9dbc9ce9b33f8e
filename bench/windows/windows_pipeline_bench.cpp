// Cost of one board frame on Windows: capture of the first monitor (desktop
// duplication, or GDI where that is missing, as under wine), scaling to
// 1280x720, JPEG encoding and framing, the same work as the Linux
// pipeline_bench, on the same busy picture (coloured rectangles, lines and
// rows of text from the same generator), here drawn by a window of this
// program over the whole monitor. Reports per frame the CPU time of this
// process (its painting window is idle while frames are taken), the time of
// the grab alone and of scaling, encoding and framing (p50, p95), and the
// mean frame size. Under wine, given the Linux process ids of the X server
// and of wineserver, also their CPU time per frame (read from Z:\proc).
//
// Run (scripts/windows-bench does all of it on a private 1920x1080 display):
//   wine windows_pipeline_bench.exe [frames [xserver_pid [wineserver_pid [last_frame.jpg]]]]
// (the last frame is written to that file, to see what was captured)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/frame_sharing.h"
#include "platform/capture.h"
#include "platform/frame_encoder.h"

namespace {

using namespace quillmere;

double seconds_of(const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

// User and kernel time of this process, in seconds.
double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return seconds_of(kernel) + seconds_of(user);
}

// User and system time of a Linux process read from /proc through wine's Z:
// drive, in seconds; 0 for no process id or when it cannot be read. (Clock
// ticks of 1/100 s, the usual Linux value.)
double linux_cpu_seconds(const std::string& pid) {
    if (pid.empty()) return 0;
    std::ifstream in("Z:\\proc\\" + pid + "\\stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double seconds = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) seconds += std::stod(field) / 100;
    return seconds;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The busy picture of the Linux benchmarks' painter, drawn with GDI into a
// bitmap of `width` x `height`: the same generator, colours and text.
HBITMAP paint_busy_picture(HDC screen, int width, int height) {
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous_bitmap = SelectObject(dc, bitmap);
    unsigned state = 1;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    // X pixel values are 0xRRGGBB; COLORREF is 0x00BBGGRR.
    auto colour = [](unsigned rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); };
    auto fill = [dc](int x, int y, int w, int h, COLORREF c) {
        HBRUSH brush = CreateSolidBrush(c);
        RECT r{x, y, x + w, y + h};
        FillRect(dc, &r, brush);
        DeleteObject(brush);
    };
    fill(0, 0, width, height, colour(0xF0F0F0));
    for (int i = 0; i < 400; ++i) {
        const COLORREF c = colour(next() & 0xFFFFFF);
        const int x = static_cast<int>(next() % static_cast<unsigned>(width));
        const int y = static_cast<int>(next() % static_cast<unsigned>(height));
        const int w = static_cast<int>(20 + next() % 300);
        const int h = static_cast<int>(10 + next() % 200);
        fill(x, y, w, h, c);
    }
    for (int i = 0; i < 600; ++i) {
        HPEN pen = CreatePen(PS_SOLID, 1, colour(next() & 0xFFFFFF));
        HGDIOBJ previous_pen = SelectObject(dc, pen);
        const int x1 = static_cast<int>(next() % static_cast<unsigned>(width));
        const int y1 = static_cast<int>(next() % static_cast<unsigned>(height));
        const int x2 = static_cast<int>(next() % static_cast<unsigned>(width));
        const int y2 = static_cast<int>(next() % static_cast<unsigned>(height));
        MoveToEx(dc, x1, y1, nullptr);
        LineTo(dc, x2, y2);
        SelectObject(dc, previous_pen);
        DeleteObject(pen);
    }
    HGDIOBJ previous_font = SelectObject(dc, GetStockObject(ANSI_FIXED_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    SetTextAlign(dc, TA_BASELINE | TA_LEFT);
    const std::wstring text =
        L"The quick brown fox jumps over the lazy dog 0123456789 lesson notes: x^2 + y^2 = r^2";
    for (int y = 12; y < height; y += 14)
        TextOutW(dc, static_cast<int>(next() % 200), y, text.c_str(), static_cast<int>(text.size()));
    SelectObject(dc, previous_font);
    SelectObject(dc, previous_bitmap);
    DeleteDC(dc);
    return bitmap;
}

// A window over the whole of `region` that shows the busy picture, run on a
// thread of its own with its message loop until the process ends.
class busy_window {
public:
    explicit busy_window(const monitor_region& region) {
        std::thread([this, region] { run(region); }).detach();
        std::unique_lock lock(mutex_);
        shown_.wait(lock, [this] { return painted_; });
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message != WM_PAINT) return DefWindowProcW(window, message, w, l);
        auto* self = reinterpret_cast<busy_window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ previous = SelectObject(source, self->picture_);
        BitBlt(dc, 0, 0, self->width_, self->height_, source, 0, 0, SRCCOPY);
        SelectObject(source, previous);
        DeleteDC(source);
        EndPaint(window, &ps);
        {
            std::lock_guard lock(self->mutex_);
            self->painted_ = true;
        }
        self->shown_.notify_all();
        return 0;
    }

    void run(const monitor_region& region) {
        width_ = region.width;
        height_ = region.height;
        HDC screen = GetDC(nullptr);
        picture_ = paint_busy_picture(screen, width_, height_);
        ReleaseDC(nullptr, screen);
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"quillmere_busy_desktop";
        RegisterClassW(&window_class);
        HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, window_class.lpszClassName, L"busy desktop",
                                      WS_POPUP, region.x, region.y, width_, height_, nullptr, nullptr,
                                      window_class.hInstance, nullptr);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ShowWindow(window, SW_SHOWNOACTIVATE);
        UpdateWindow(window);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    }

    std::mutex mutex_;
    std::condition_variable shown_;
    bool painted_ = false;
    HBITMAP picture_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

int run(int frames, const std::string& server_pid, const std::string& wineserver_pid, const std::string& last_frame) {
    auto context = open_capture_context();
    const std::vector<monitor_region> monitors = context->monitors();
    const monitor_region region = monitors.at(1);
    static busy_window window(region); // lives, idle, until the process ends
    Sleep(1000);                       // until the X server shows it
    frame_encoder encoder;
    // Warm up: the capture bitmap and the encoder's buffers are made once.
    for (int i = 0; i < 10; ++i) encoder.encode(context->grab(region));

    std::vector<double> grab_ms, encode_ms, to_part_ms;
    double bytes = 0;
    const double cpu_before = process_cpu_seconds();
    const double server_before = linux_cpu_seconds(server_pid);
    const double wineserver_before = linux_cpu_seconds(wineserver_pid);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const captured_image image = context->grab(region);
        const auto t1 = std::chrono::steady_clock::now();
        const auto jpeg = encoder.encode(image);
        const std::string part = frame_and_next_head(jpeg.data(), jpeg.size());
        const auto t2 = std::chrono::steady_clock::now();
        bytes += static_cast<double>(part.size());
        grab_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        encode_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        to_part_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    const double server_cpu = linux_cpu_seconds(server_pid) - server_before;
    const double wineserver_cpu = linux_cpu_seconds(wineserver_pid) - wineserver_before;

    std::printf("windows board pipeline %dx%d -> %dx%d, %d frames\n", region.width, region.height, FRAME_WIDTH,
                FRAME_HEIGHT, frames);
    std::printf("ours (q %d)         cpu/frame %6.2f ms (+ X server %5.2f ms, + wineserver %5.2f ms)  "
                "frame %7.0f bytes  %5.1f fps\n",
                JPEG_QUALITY, cpu * 1000 / frames, server_cpu * 1000 / frames, wineserver_cpu * 1000 / frames,
                bytes / frames, frames / wall);
    std::printf("capture start -> part: p50 %.2f ms  p95 %.2f ms  (grab alone p50 %.2f ms, p95 %.2f ms; "
                "scale+encode p50 %.2f ms, p95 %.2f ms)\n",
                percentile(to_part_ms, 0.5), percentile(to_part_ms, 0.95), percentile(grab_ms, 0.5),
                percentile(grab_ms, 0.95), percentile(encode_ms, 0.5), percentile(encode_ms, 0.95));
    std::fflush(stdout);
    if (!last_frame.empty()) {
        const auto jpeg = encoder.encode(context->grab(region));
        std::ofstream out(last_frame, std::ios::binary);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        if (!out) throw std::runtime_error("cannot write " + last_frame);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    try {
        return run(frames > 0 ? frames : 300, argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "",
                   argc > 4 ? argv[4] : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "windows_pipeline_bench: %s\n", e.what());
        return 1;
    }
}
