// A classroom on one access point: the host in this process's private
// network namespace, the viewers' phones in a second one, joined by a veth
// pair whose side toward the phones is shaped to 100 Mbit/s by a token bucket
// with 100 ms of queue (tc tbf). Three boards: a still one full of text, a
// still slide (a title and a few bullet lines) and a busy one (text scrolling
// 20 lines a second, the marker box beside it); on request also a quiet one
// (the board full of text, unchanged for 25 s). On each other, a box is filled in a
// marker colour now and then; reported is the time until every viewer had a
// complete part showing it (and the head of the part after it), and, all the
// while, the round trip of the tablet's requests (GET "/" on a new
// connection every 200 ms from the phones' side, sharing the shaped link;
// first measured once with no viewer at all).
// Set QM_BENCH_HOST to run another build of the host (e.g. an earlier one).
//
// Run: build/bench/broadcast/classroom_bench [changes per board] [viewers] [still|slide|busy|quiet ...]
//      (defaults: 4 changes, 30 viewers (at most 64, each from an address of its own), all three boards)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/broadcast/board_bench.h"
#include "bench/broadcast/process_cpu.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/lan.h"

namespace {

using namespace quillmere::bench;
using namespace quillmere::e2e;
using namespace std::chrono_literals;

// How long the quiet board stays unchanged.
constexpr std::chrono::seconds QUIET_SECONDS{25};
// The most phones a run may have, each with an address of its own.
constexpr int PHONES = 64;
std::string phone_address(int phone) { return "10.201.99." + std::to_string(10 + phone); }

void must_run(const std::vector<std::string>& args) {
    if (!run_program(args)) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        throw std::runtime_error("command failed: " + line);
    }
}

// The phones' side of the network: a LAN device whose link toward it is
// shaped, with an address for each phone; removed when it goes.
class classroom_link {
public:
    classroom_link() {
        std::vector<std::string> phones;
        for (int i = 0; i < PHONES; ++i) phones.push_back(phone_address(i));
        // One address for each phone: the host gives each address only its
        // share of connections.
        phones_.add_addresses(phones, "10.201.99.0/24");
        // Everything toward the phones (frames and the tablet's answers)
        // waits in one bucket.
        must_run({"tc", "qdisc", "add", "dev", phones_.link(), "root", "tbf", "rate", "100mbit", "burst", "64kb",
                  "latency", "100ms"});
    }

    const std::string& host_address() const { return phones_.host_address; }

    // The shaped queue's counters ("Sent ... (dropped ...)" and "backlog ...").
    std::string queue_counters() const {
        std::string text = program_output({"tc", "-s", "qdisc", "show", "dev", phones_.link()});
        std::string result;
        for (const char* word : {"dropped", "backlog"}) {
            const std::size_t at = text.find(word);
            if (at == std::string::npos) continue;
            const std::size_t end = text.find_first_of(",\n", at);
            result += (result.empty() ? "" : ", ") + text.substr(at, end - at);
        }
        return result;
    }

    // A TCP socket made on the phones' side; with a phone's number, bound to
    // that phone's own address.
    int phone_socket(int phone = -1) const {
        int result = phones_.make_socket(SOCK_STREAM);
        if (result >= 0 && phone >= 0) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, phone_address(phone).c_str(), &from.sin_addr);
            if (::bind(result, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(result);
                result = -1;
            }
        }
        return result;
    }

private:
    lan_device phones_{99};
};

// GET "/" on a new connection every 200 ms; keeps each round trip in ms
// (connect to last byte of the answer), or -1 when none came within 5 s.
class tablet {
public:
    explicit tablet(const classroom_link& link) : link_(link) {
        thread_ = std::thread([this] { run(); });
    }
    ~tablet() {
        stop_ = true;
        thread_.join();
    }
    tablet(const tablet&) = delete;
    tablet& operator=(const tablet&) = delete;
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(round_trips_, {});
    }

private:
    double one_request() {
        const int fd = link_.phone_socket();
        if (fd < 0) return -1;
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5555);
        ::inet_pton(AF_INET, link_.host_address().c_str(), &to.sin_addr);
        const auto start = bench_clock::now();
        double result = -1;
        const std::string request = "GET / HTTP/1.1\r\nHost: " + link_.host_address() + ":5555\r\nConnection: close\r\n\r\n";
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            std::size_t total = 0;
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) total += static_cast<std::size_t>(n);
            if (n == 0 && total > 0) result = ms_between(start, bench_clock::now());
        }
        ::close(fd);
        return result;
    }
    void run() {
        while (!stop_) {
            const auto next = bench_clock::now() + 200ms;
            const double rtt = one_request();
            {
                std::lock_guard lock(mutex_);
                round_trips_.push_back(rtt);
            }
            std::this_thread::sleep_until(next);
        }
    }
    const classroom_link& link_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> round_trips_;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    enter_private_network();
    const int changes = argc > 1 ? std::atoi(argv[1]) : 4;
    const int count = std::min(argc > 2 ? std::atoi(argv[2]) : 30, PHONES);
    std::vector<std::string> boards;
    for (int i = 3; i < argc; ++i) boards.emplace_back(argv[i]);
    if (boards.empty()) boards = {"still", "slide", "busy"};

    classroom_link link;
    virtual_display display("1920x1080x24");
    board_painter painter(display.name());
    host_process host(display, bench_host());

    std::printf("load average before: %s\n", load_average().c_str());
    {
        tablet pad(link);
        std::this_thread::sleep_for(2s);
        const std::vector<double> trips = pad.take();
        std::printf("no viewers: tablet GET / round trip median %.1f ms (%zu requests)\n", median(trips), trips.size());
    }
    for (const std::string& board : boards) {
        painter.text_board(1, board == "slide");
        std::atomic<bool> stop{false};
        std::thread scroller([&] {
            if (board != "busy") return;
            for (auto next = bench_clock::now(); !stop; std::this_thread::sleep_until(next)) {
                painter.scroll_line();
                next += 50ms;
            }
        });
        std::vector<std::unique_ptr<stream_viewer>> viewers;
        for (int i = 0; i < count; ++i)
            viewers.push_back(std::make_unique<stream_viewer>(
                link.host_address(), [&link, i] { return link.phone_socket(static_cast<int>(i)); }));
        tablet pad(link);
        std::this_thread::sleep_for(3s);
        pad.take();
        long long bytes_before = 0;
        for (auto& v : viewers) bytes_before += v->body_bytes();
        const auto phase_start = bench_clock::now();
        const cpu_split cpu_before = cpu_of(host.pid());

        std::printf("%s board, %d viewers behind 100 Mbit/s:\n", board.c_str(), count);
        if (board != "quiet")
            std::printf("change  all complete ms  all next head ms  median complete ms  viewers reached\n");
        std::vector<double> all_complete, all_head, jpeg_sizes;
        // A quiet board: nothing changes for longer than a still board's
        // repeat period; only the tablet's round trips tell.
        if (board == "quiet") std::this_thread::sleep_for(QUIET_SECONDS);
        for (int i = 0; i < changes && board != "quiet"; ++i) {
            std::this_thread::sleep_for(1s);
            const int k = i % 3;
            const auto t0 = bench_clock::now();
            for (auto& v : viewers) v->look_for({t0, k});
            painter.fill(MARKER_BOX, MARKER_COLOURS[k]);
            wait_until(
                [&] {
                    return std::all_of(viewers.begin(), viewers.end(), [](auto& v) { return v->probe_done(); });
                },
                20s);
            std::vector<double> complete, head;
            for (auto& v : viewers) {
                const auto found = v->probe_result();
                if (!found) continue;
                complete.push_back(ms_between(t0, found->complete));
                jpeg_sizes.push_back(static_cast<double>(found->jpeg_bytes));
                if (found->next_head) head.push_back(ms_between(t0, *found->next_head));
            }
            const double worst = complete.empty() ? -1 : *std::max_element(complete.begin(), complete.end());
            const double worst_head = head.size() == viewers.size() ? *std::max_element(head.begin(), head.end()) : -1;
            if (complete.size() == viewers.size()) all_complete.push_back(worst);
            if (worst_head >= 0) all_head.push_back(worst_head);
            std::printf("%6d  %15.1f  %16.1f  %18.1f  %zu/%zu\n", i + 1, worst, worst_head, median(complete),
                        complete.size(), viewers.size());
            std::fflush(stdout);
        }
        const double wall = std::chrono::duration<double>(bench_clock::now() - phase_start).count();
        const double cpu = cpu_of(host.pid()).total() - cpu_before.total();
        long long bytes_after = 0;
        for (auto& v : viewers) bytes_after += v->body_bytes();
        std::vector<double> trips = pad.take(), answered;
        for (double t : trips)
            if (t >= 0) answered.push_back(t);
        if (board != "quiet")
            std::printf("%s board: change to all viewers median %.1f ms, worst %.1f ms (next head: median %.1f, worst %.1f)\n",
                    board.c_str(), median(all_complete),
                    all_complete.empty() ? -1 : *std::max_element(all_complete.begin(), all_complete.end()),
                    median(all_head), all_head.empty() ? -1 : *std::max_element(all_head.begin(), all_head.end()));
        std::printf("%s board: tablet GET / round trip median %.1f ms, p90 %.1f ms, max %.1f ms (%zu answered of %zu)\n",
                    board.c_str(), median(answered), percentile(answered, 0.9),
                    answered.empty() ? -1 : *std::max_element(answered.begin(), answered.end()), answered.size(),
                    trips.size());
        std::printf("%s board: link carried %.1f Mbit/s of stream body; host cpu %.1f %% of one core\n", board.c_str(),
                    static_cast<double>(bytes_after - bytes_before) * 8 / wall / 1e6, 100 * cpu / wall);
        // Sending one changed frame to every viewer takes at least this long.
        if (board != "quiet")
            std::printf("%s board: frames showing a change %.0f bytes; %d of them take %.1f ms at 100 Mbit/s\n",
                        board.c_str(), median(jpeg_sizes), count, median(jpeg_sizes) * count * 8 / 100e6 * 1000);
        std::printf("%s board: shaped queue now: %s\n", board.c_str(), link.queue_counters().c_str());
        std::fflush(stdout);
        stop = true;
        scroller.join();
        viewers.clear();
        std::this_thread::sleep_for(1s);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
