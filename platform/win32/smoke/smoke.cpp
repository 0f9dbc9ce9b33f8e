// Uses each library the host links once, in a static Windows program:
// TurboJPEG encodes, libyuv scales, libspng writes a PNG, qrcodegen makes a
// symbol, the HTTP server answers one request on a free loopback port, and
// nlohmann-json parses. Prints one line per library; exits non-zero on the
// first that fails.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <microhttpd.h>
#include <libyuv.h>
#include <nlohmann/json.hpp>
#include <qrcodegen.hpp>
#include <spng.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Both sizes are even, so halving them in check_libyuv gives exactly 32x24.
constexpr int WIDTH = 64;
constexpr int HEIGHT = 48;

// main catches the exception, prints `what`, skips the remaining checks and exits with 1.
void require(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what);
}

// A blue-green-red-ignored test image: red rises left to right, green top to bottom.
std::vector<std::uint8_t> test_image() {
    // Four bytes per pixel: 64*48*4 = 12288 bytes.
    std::vector<std::uint8_t> pixels(WIDTH * HEIGHT * 4);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            std::uint8_t* p = &pixels[(y * WIDTH + x) * 4];
            p[0] = 40;
            // Row 0 gives 0 and row 47 gives 47*255/47 = 255. Column x does the same for red.
            p[1] = static_cast<std::uint8_t>(y * 255 / (HEIGHT - 1));
            p[2] = static_cast<std::uint8_t>(x * 255 / (WIDTH - 1));
            p[3] = 0;
        }
    return pixels;
}

void check_turbojpeg(const std::vector<std::uint8_t>& pixels) {
    tjhandle encoder = tjInitCompress();
    require(encoder != nullptr, "tjInitCompress");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The stride is WIDTH*4 bytes. Because jpeg starts null, tjCompress2 allocates the output, and
    // tjFree releases it later.
    int rc = tjCompress2(encoder, pixels.data(), WIDTH, WIDTH * 4, HEIGHT, TJPF_BGRX, &jpeg, &size,
                         TJSAMP_420, 80, TJFLAG_FASTDCT);
    tjDestroy(encoder);
    // The output must start with the JPEG start-of-image marker FF D8.
    require(rc == 0 && size > 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8, "tjCompress2");

    tjhandle decoder = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    // Only the header is parsed back, and its width and height must equal the input's.
    rc = tjDecompressHeader3(decoder, jpeg, size, &w, &h, &sub, &space);
    tjDestroy(decoder);
    tjFree(jpeg);
    require(rc == 0 && w == WIDTH && h == HEIGHT, "tjDecompressHeader3");
    std::printf("turbojpeg: %lu-byte JPEG of %dx%d\n", size, w, h);
}

void check_libyuv(const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> half(WIDTH / 2 * HEIGHT / 2 * 4);
    int rc = libyuv::ARGBScale(pixels.data(), WIDTH * 4, WIDTH, HEIGHT, half.data(), WIDTH / 2 * 4,
                               WIDTH / 2, HEIGHT / 2, libyuv::kFilterBox);
    require(rc == 0, "ARGBScale");
    // The right-most column stays nearly full red, the bottom row nearly full green.
    const std::uint8_t* corner = &half[((HEIGHT / 2 - 1) * WIDTH / 2 + WIDTH / 2 - 1) * 4];
    // Each output pixel averages a 2x2 source block. The last block holds red 250 and 255 and
    // green 249 and 255, so both averages stay above 240, and blue stays 40.
    require(corner[0] == 40 && corner[1] > 240 && corner[2] > 240, "ARGBScale pixel");
    std::printf("libyuv: scaled to %dx%d\n", WIDTH / 2, HEIGHT / 2);
}

void check_spng() {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    require(ctx != nullptr, "spng_ctx_new");
    std::vector<std::uint8_t> gray(WIDTH * HEIGHT);
    // Each byte wraps every 256 pixels, so pixel 300 gets the value 44.
    for (std::size_t i = 0; i < gray.size(); ++i)
        gray[i] = static_cast<std::uint8_t>(i);
    // spng encodes into its own memory buffer rather than a file. spng_get_png_buffer then hands
    // that buffer over, which is why it is released with std::free.
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = WIDTH;
    ihdr.height = HEIGHT;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    spng_set_ihdr(ctx, &ihdr);
    int rc = spng_encode_image(ctx, gray.data(), gray.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t size = 0;
    int error = 0;
    auto* png = static_cast<unsigned char*>(spng_get_png_buffer(ctx, &size, &error));
    spng_ctx_free(ctx);
    // The first eight bytes must be the PNG signature.
    require(rc == 0 && error == 0 && png != nullptr && size > 8 &&
                std::memcmp(png, "\x89PNG\r\n\x1a\n", 8) == 0,
            "spng_encode_image");
    std::free(png);
    std::printf("spng: %zu-byte PNG\n", size);
}

void check_qrcodegen() {
    // A version-1 symbol is 21 modules wide. The top-left module is part of a finder pattern and
    // must be dark.
    auto qr = qrcodegen::QrCode::encodeText("http://192.168.1.20:5555/", qrcodegen::QrCode::Ecc::MEDIUM);
    require(qr.getSize() >= 21 && qr.getModule(0, 0), "QrCode::encodeText");
    std::printf("qrcodegen: %dx%d modules\n", qr.getSize(), qr.getSize());
}

// The server thread's answer reaches the main thread through these.
std::mutex served_mutex;
std::condition_variable served_changed;
bool served = false;

// Runs on the daemon's polling thread and echoes the path. MUST_COPY is needed because `body` is
// gone when this function returns.
MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char*, const char*, const char*,
                  std::size_t*, void**) {
    std::string body = std::string("seen ") + url;
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    {
        std::lock_guard lock(served_mutex);
        // The flag is set under the lock before notifying, so the waiting predicate in
        // check_microhttpd cannot miss it.
        served = true;
    }
    served_changed.notify_all();
    return rc;
}

// Returns the whole raw reply, headers included, or "" if the connection fails.
std::string http_get(int port, const std::string& path) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    require(s != INVALID_SOCKET, "socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // HTTP/1.0 makes the server close after one reply, which is what ends the recv loop below.
        std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        send(s, request.data(), static_cast<int>(request.size()), 0);
        char buffer[1024];
        int n;
        // Reads until recv returns 0 (closed) or -1 (error).
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    closesocket(s);
    return reply;
}

void check_microhttpd() {
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, which is read back below through
    // MHD_DAEMON_INFO_BIND_PORT.
    bind_to.sin_port = 0;
    inet_pton(AF_INET, "127.0.0.1", &bind_to.sin_addr);
    MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr,
                                          nullptr, &answer, nullptr, MHD_OPTION_SOCK_ADDR, &bind_to,
                                          MHD_OPTION_END);
    require(daemon != nullptr, "MHD_start_daemon");
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    int port = info != nullptr ? info->port : 0;
    // If no port was found, no request is sent. The failure is raised only after the daemon has
    // stopped.
    std::string reply = port != 0 ? http_get(port, "/hub") : "";
    bool answered;
    {
        std::unique_lock lock(served_mutex);
        // Waits at most 10 seconds for `answer` to run. The predicate also covers spurious
        // wake-ups.
        answered = served_changed.wait_for(lock, std::chrono::seconds(10), [] { return served; });
    }
    // The daemon is stopped before the checks, so a failing check cannot throw past a running
    // server.
    MHD_stop_daemon(daemon);
    require(port != 0, "MHD_DAEMON_INFO_BIND_PORT");
    require(answered && reply.find(" 200 ") != std::string::npos && reply.find("seen /hub") != std::string::npos,
            "HTTP request to the daemon: '" + reply + "'");
    std::printf("microhttpd: answered on 127.0.0.1:%d, stopped\n", port);
}

void check_json() {
    auto doc = nlohmann::json::parse(R"({"x": 0.25, "names": ["ctrl", "ü"]})");
    // Comparing with == is exact here, because 0.25 is a binary fraction.
    require(doc.at("x").get<double>() == 0.25 && doc.at("names").at(1).get<std::string>() == "\xC3\xBC",
            "json::parse");
    std::printf("json: %s\n", doc.dump().c_str());
}

} // namespace

int main() {
    WSADATA wsa;
    // Winsock must be running before the sockets in http_get and in the HTTP daemon are used.
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
    int status = 0;
    // The checks run in this order, and the first one that throws skips all the rest.
    try {
        auto pixels = test_image();
        check_turbojpeg(pixels);
        check_libyuv(pixels);
        check_spng();
        check_qrcodegen();
        check_microhttpd();
        check_json();
        std::printf("all libraries work\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        status = 1;
    }
    // Reached on both success and failure, since the catch only sets status.
    WSACleanup();
    return status;
}
