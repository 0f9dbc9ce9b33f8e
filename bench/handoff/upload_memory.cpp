// Peak resident memory of the real host (VmHWM) while it stores one large
// upload (2 GB unless another size in gigabytes is given), sent over a real
// connection from the teacher's approved tablet on a LAN-like network, with a
// private Xvfb and HOME.
// Target: under 30 MB. Prints the size, the time taken, the peak before and
// after the upload, and whether the stored file has the full size.
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace quillmere::e2e;

namespace {

long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const double gigabytes = argc > 1 ? std::atof(argv[1]) : 2.0;
    const auto content_size = static_cast<std::uint64_t>(gigabytes * 1024 * 1024 * 1024);
    enter_private_network();
    lan_device tablet(1, true);
    virtual_display display;
    host_options options;
    host_process host(display, options);
    host.wait_opened(1);
    if (const std::string failed = approve(host, tablet); !failed.empty()) {
        std::fprintf(stderr, "cannot approve the tablet: %s\n", failed.c_str());
        return 2;
    }
    talk_from from_tablet(tablet);

    const std::string boundary = "----quillmere-bench-boundary";
    const std::string head_part = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.dat\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail_part = "\r\n--" + boundary + "--\r\n";
    const std::uint64_t body_size = head_part.size() + content_size + tail_part.size();
    const long before = status_kib(host.pid(), "VmHWM");

    const auto start = std::chrono::steady_clock::now();
    tcp_connection connection(5555, std::chrono::minutes(10));
    bool sent = connection.send_all("POST /upload-file HTTP/1.1\r\nHost: 10.200.1.1\r\nContent-Type: "
                                    "multipart/form-data; boundary=" +
                                    boundary + "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" +
                                    head_part);
    std::string chunk(1 << 20, 'q');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    for (std::uint64_t left = content_size; sent && left > 0;) {
        const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
        sent = connection.send_all(n == chunk.size() ? chunk : chunk.substr(0, n));
        left -= n;
    }
    sent = sent && connection.send_all(tail_part);
    http_response answer;
    const bool answered = sent && connection.read_head(answer) && connection.read_body(answer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib(host.pid(), "VmHWM");

    std::error_code ec;
    const auto stored = std::filesystem::file_size(host.incoming() / "big.dat", ec);
    std::printf("upload of %.2f GB: status %d in %.1f s (%.0f MB/s)\n", gigabytes, answered ? answer.status : 0,
                seconds, static_cast<double>(content_size) / (1 << 20) / seconds);
    std::printf("host peak resident memory: %.1f MB before, %.1f MB after (target < 30 MB)\n", before / 1024.0,
                peak / 1024.0);
    std::printf("stored file: %s\n", !ec && stored == content_size ? "complete" : "MISSING OR SHORT");
    return answered && answer.status == 200 && !ec && stored == content_size && peak < 30 * 1024 ? 0 : 1;
}
