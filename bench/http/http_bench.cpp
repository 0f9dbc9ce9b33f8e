// HTTP service figures, measured in one process over 127.0.0.1:
//   1. latency of a small POST (new connection each time) with no stream open,
//      and with 100 streams open that each send a 60 KB part every 66 ms;
//   2. peak resident memory while a 2 GB multipart upload streams into a sink
//      that discards it.
// Run: build/bench/http/http_bench [upload-megabytes]   (default 2048)
#include "platform/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quillmere;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Runs an in-process HTTP app with three routes on a loopback port the system picks, and drives it
// from the same process with blocking raw sockets. measure_posts times fresh-connection POSTs to
// /act twice: once with nothing else open, and once while 100 raw /board-stream sockets are fed by
// frame_source. During that second run a drain thread reads those sockets and counts the bytes.
// Next, one multipart upload is sent in 1 MiB blocks to /upload-file, whose sink factory hands out
// discarding_sink objects that add to the shared `uploaded` counter. The exit status depends on
// that counter matching the content size.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    return fd;
}

// send can accept fewer bytes than asked, so this loops until everything is out. MSG_NOSIGNAL
// makes a closed peer return an error instead of raising SIGPIPE. A return of zero or less throws
// and ends the run.
void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) throw std::runtime_error("send");
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Reads until the response's headers and a body ending in '}' are in.
std::string read_status_reply(int fd) {
    std::string got;
    char buffer[4096];
    // got.back() is only evaluated once the header end has been found, so got is never empty
    // there. A peer that closes early ends the loop with whatever arrived, and the caller checks
    // it for "200 OK".
    while (got.find("\r\n\r\n") == std::string::npos || got.back() != '}') {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// `field` carries its colon (for example "VmRSS:") and rfind at position 0 is a prefix test.
// std::stol skips the padding and stops at " kB", so "VmRSS:   5120 kB" gives 5120. It returns -1
// when the field is absent.
long resident_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The first part is due at once, because due_ starts at construction time. Each later part is due
// 66 ms after the previous call returned, so delays add up rather than being caught up.
class frame_source : public stream_source {
public:
    bool next(stream_part& part, const std::function<bool()>&) override {
        std::this_thread::sleep_until(due_);
        due_ = clock_type::now() + 66ms;
        part = frame_;
        return true;
    }
    void stop() override {}

private:
    clock_type::time_point due_ = clock_type::now();
    stream_part frame_ = std::make_shared<const std::string>(60000, 'f');
};

// It keeps only a reference, so the counter must outlive every sink; here that counter is
// `uploaded` in main.
class discarding_sink : public file_sink {
public:
    explicit discarding_sink(std::atomic<std::uint64_t>& total) : total_(total) {}
    void write(const char*, std::size_t size) override { total_ += size; }

private:
    std::atomic<std::uint64_t>& total_;
};

struct latency {
    double p50_ms, p99_ms, max_ms;
};

// Each sample covers connect, send, the full read and the close. The time is recorded before the
// status check throws. count must be positive. With 500 posts, the sorted indices give p50 =
// took[250], p99 = took[495] and max = took[499].
latency measure_posts(int port, int count) {
    const std::string request =
        "POST /act HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
        auto start = clock_type::now();
        int fd = connect_to(port);
        send_all(fd, request.data(), request.size());
        std::string reply = read_status_reply(fd);
        ::close(fd);
        took.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        if (reply.find("200 OK") == std::string::npos) throw std::runtime_error("POST not answered 200");
    }
    std::sort(took.begin(), took.end());
    return {took[took.size() / 2], took[took.size() * 99 / 100], took.back()};
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t upload_mib = argc > 1 ? std::stoull(argv[1]) : 2048;
    std::atomic<std::uint64_t> uploaded{0};
    app service;
    service.add_route({"/act", {"POST"}, [](request& r) { return status_reply(!r.body_failed, 400); }, {}, {}});
    service.add_route({"/board-stream", {}, [](request&) {
                           return stream_reply("multipart/x-mixed-replace; boundary=frame",
                                               std::make_unique<frame_source>());
                       }, {}, {}});
    // The fifth field is a factory that makes one sink per uploaded file. It captures `uploaded`
    // by reference.
    service.add_route({"/upload-file", {"POST"}, [](request& r) { return status_reply(!r.body_failed, 500); }, {},
                       [&](request&, const std::string&, const std::string&) -> std::unique_ptr<file_sink> {
                           return std::make_unique<discarding_sink>(uploaded);
                       }});
    int port = service.start("127.0.0.1", 0);

    // 1. POST latency, without and with 100 open streams.
    latency quiet = measure_posts(port, 500);
    std::vector<int> viewers;
    std::atomic<bool> draining{true};
    for (int i = 0; i < 100; ++i) {
        int fd = connect_to(port);
        const std::string get = "GET /board-stream HTTP/1.1\r\nHost: bench\r\n\r\n";
        send_all(fd, get.data(), get.size());
        viewers.push_back(fd);
    }
    std::atomic<std::uint64_t> streamed{0};
    // Reading every viewer keeps the server's sends from stalling on full socket buffers. The 100
    // ms poll timeout lets the loop notice draining turning false.
    std::thread drain([&] {
        std::vector<pollfd> polls;
        for (int fd : viewers) polls.push_back({fd, POLLIN, 0});
        std::vector<char> buffer(1 << 16);
        while (draining) {
            if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
            for (pollfd& p : polls)
                if (p.revents & POLLIN) {
                    ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), 0);
                    if (n > 0) streamed += static_cast<std::uint64_t>(n);
                }
        }
    });
    // One second lets the 100 streams get going before the busy measurement starts.
    std::this_thread::sleep_for(1s);
    auto stream_start = clock_type::now();
    std::uint64_t streamed_before = streamed;
    latency busy = measure_posts(port, 500);
    double stream_seconds = std::chrono::duration<double>(clock_type::now() - stream_start).count();
    // Only the bytes streamed during the busy POST window count: the byte delta divided by the
    // seconds, then by 2^20.
    double stream_mib_s = static_cast<double>(streamed - streamed_before) / stream_seconds / (1 << 20);
    draining = false;
    drain.join();
    for (int fd : viewers) ::close(fd);
    std::printf("POST latency, no streams:   p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", quiet.p50_ms, quiet.p99_ms,
                quiet.max_ms);
    std::printf("POST latency, 100 streams:  p50 %.3f ms  p99 %.3f ms  max %.3f ms  (streams delivered %.1f MiB/s)\n",
                busy.p50_ms, busy.p99_ms, busy.max_ms, stream_mib_s);
    std::printf("ratio with/without streams: p50 %.2f  p99 %.2f\n", busy.p50_ms / quiet.p50_ms,
                busy.p99_ms / quiet.p99_ms);
    std::this_thread::sleep_for(500ms);

    // 2. A large multipart upload into a discarding sink.
    const std::string boundary = "BenchBoundary";
    const std::string head_part = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail_part = "\r\n--" + boundary + "--\r\n";
    // Converts MiB to bytes, so 2048 becomes 2147483648. Content-Length below adds the multipart
    // head and tail to this.
    const std::uint64_t content = upload_mib << 20;
    const std::uint64_t body_size = head_part.size() + content + tail_part.size();
    long rss_before = resident_kib("VmRSS:");
    long hwm_before = resident_kib("VmHWM:");
    int fd = connect_to(port);
    std::string head = "POST /upload-file HTTP/1.1\r\nHost: bench\r\nContent-Type: multipart/form-data; boundary=" +
                       boundary + "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" + head_part;
    auto upload_start = clock_type::now();
    send_all(fd, head.data(), head.size());
    std::vector<char> block(1 << 20, 'u');
    long peak_rss = 0;
    // content is a whole number of 1 MiB blocks, so `sent` reaches it exactly. RSS is read when
    // (sent>>20)%64 == 0, that is at 0, 64, 128… MiB, which gives 32 samples for 2048 MiB. The
    // server shares this process, so /proc/self covers it.
    for (std::uint64_t sent = 0; sent < content; sent += block.size()) {
        send_all(fd, block.data(), block.size());
        if ((sent >> 20) % 64 == 0) peak_rss = std::max(peak_rss, resident_kib("VmRSS:"));
    }
    send_all(fd, tail_part.data(), tail_part.size());
    std::string reply = read_status_reply(fd);
    ::close(fd);
    double upload_seconds = std::chrono::duration<double>(clock_type::now() - upload_start).count();
    // A last reading after the reply catches growth between the final in-loop sample and the end
    // of the upload.
    peak_rss = std::max(peak_rss, resident_kib("VmRSS:"));
    std::printf("upload of %llu MiB: %s, sink got %llu bytes, %.1f MiB/s\n",
                static_cast<unsigned long long>(upload_mib),
                reply.find("200 OK") != std::string::npos ? "answered 200" : "NOT answered 200",
                static_cast<unsigned long long>(uploaded.load()), static_cast<double>(upload_mib) / upload_seconds);
    std::printf("resident memory: before %ld KiB, sampled peak during upload %ld KiB (+%ld KiB); "
                "process high-water mark %ld KiB (was %ld KiB)\n",
                rss_before, peak_rss, peak_rss - rss_before, resident_kib("VmHWM:"), hwm_before);
    service.stop();
    // The check passes only if the sink got exactly the content bytes, with no boundary or part
    // headers.
    return uploaded.load() == content ? 0 : 1;
}
