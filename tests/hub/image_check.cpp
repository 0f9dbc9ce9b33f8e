/*
 * Turns an encoded reply back into what a client would see. base64_decode yields raw bytes,
 * has_png_signature and decode_png check them and unpack them into RGBA pixels, and read_qr_codes
 * passes the PNG to the external zbarimg tool through run_program. Each step reports failure as an
 * empty optional, an empty string or an empty list, so a test can assert on that result.
 * run_program is the only place that starts a process, and read_qr_codes owns a temporary file
 * only for the length of its own call.
 */
#include "tests/hub/image_check.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spng.h>

// The process environment, passed unchanged to each spawned program.
extern char** environ;

namespace quillmere::test {

std::optional<std::string> base64_decode(std::string_view text) {
    // Base64 comes in groups of four characters, so any other length is rejected before any
    // decoding.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is recognised only in the final group; an '=' anywhere else reaches value(),
        // which returns -1, so the text is rejected.
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        unsigned group = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            int v = 0;
            // Padding positions add zero bits, so the group still holds 24 bits.
            if (k >= 4 - pad) {
                if (c != '=') return std::nullopt;
            } else {
                v = value(c);
                if (v < 0) return std::nullopt;
            }
            // Example: for "Zg==", Z is 25, g is 32 and pad is 2, so group is 25<<18 | 32<<12;
            // group>>16 is 102, the single byte 'f'.
            group = (group << 6) | static_cast<unsigned>(v);
        }
        // Each group yields three bytes, less one byte for each padding character.
        out += static_cast<char>((group >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

bool has_png_signature(std::string_view bytes) {
    // substr clamps to the available length, so input shorter than eight bytes simply compares
    // unequal.
    return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

std::optional<rgba_image> decode_png(std::string_view png) {
    // The deleter frees the context on every return path, including each failure.
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) {
        return std::nullopt;
    }
    spng_ihdr header{};
    std::size_t size = 0;
    // The RGBA8 decoded size is the buffer that spng fills, four bytes per pixel.
    if (spng_get_ihdr(ctx.get(), &header) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
        return std::nullopt;
    }
    rgba_image image;
    image.width = static_cast<int>(header.width);
    image.height = static_cast<int>(header.height);
    image.pixels.resize(size);
    // SPNG_DECODE_TRNS applies any tRNS chunk to the alpha channel, so colour-keyed pixels do not
    // come out opaque.
    if (spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
        return std::nullopt;
    }
    return image;
}

std::string run_program(const std::vector<std::string>& argv, int& exit_status) {
    exit_status = -1;
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 is listed before both pipe ends are closed, so the child keeps only its duplicated
    // stdout.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Closing the child's copies lets the read below see end-of-file once the child exits.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    // These pointers point into argv's strings, which outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end, or read would never return 0.
    close(fds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        // A child killed by a signal leaves exit_status at -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) exit_status = WEXITSTATUS(status);
    }
    close(fds[0]);
    return output;
}

std::vector<std::string> read_qr_codes(std::string_view png) {
    char name[] = "/tmp/qm-qr-XXXXXX.png";
    // The suffix length 4 keeps ".png" at the end while the six X's are replaced; the file is
    // created and opened exclusively.
    const int fd = mkstemps(name, 4);
    if (fd < 0) return {};
    // A short write skips zbarimg, but the file is still removed below.
    const bool written = write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
    close(fd);
    std::string output;
    if (written) {
        int status = -1;
        // The status is not checked; a failed or empty scan just gives empty output.
        output = run_program({"zbarimg", "--raw", "-q", name}, status);
    }
    std::filesystem::remove(name);
    std::vector<std::string> codes;
    std::size_t start = 0;
    // Splits on newlines; a trailing newline adds no empty entry, because start then equals the
    // size.
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        codes.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return codes;
}

} // namespace quillmere::test
