// Cost of one sender check on the pointer listener's thread:
//   1. a datagram from an approved device (the tablet at work);
//   2. a datagram from a new source address each time, 1,000 of them in turn
//      (a scan or a spoofed flood: the pending list churns, the interfaces
//      are read at most once a second).
// Run: build/bench/devices/devices_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/device_approval.h"

namespace quillmere {
namespace {

std::vector<std::string> addresses(int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.push_back("10.200." + std::to_string(16 + i / 250) + "." + std::to_string(1 + i % 250));
    return list;
}

void approved_device(benchmark::State& state) {
    device_registry devices([] {});
    devices.allow("10.200.1.2");
    const std::string tablet = "10.200.1.2";
    for (auto _ : state) benchmark::DoNotOptimize(devices.allows_control(tablet, asked_by::datagram));
}
BENCHMARK(approved_device);

void flood_from_new_addresses(benchmark::State& state) {
    int prompts = 0;
    device_registry devices([&] { ++prompts; });
    const std::vector<std::string> sources = addresses(1000);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(devices.allows_control(sources[next], asked_by::datagram));
        next = (next + 1) % sources.size();
    }
    state.counters["prompts"] = prompts;
}
BENCHMARK(flood_from_new_addresses);

} // namespace
} // namespace quillmere

BENCHMARK_MAIN();
