// Cost of one sender check on the pointer listener's thread:
//   1. a datagram from an approved device (the tablet at work);
//   2. a datagram from a new source address each time, 1,000 of them in turn
//      (a scan or a spoofed flood: the pending list churns, the interfaces
//      are read at most once a second);
//   3. a request from a waiting device over a connection (its User-Agent and
//      action are kept for the devices page);
// and the devices page itself for a full class: 64 waiting devices with their
// browsers and actions, names for all, 30 viewers; beside it the same page
// with the addresses alone (no details, names or viewers) as the baseline.
// Run: build/bench/devices/devices_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/device_approval.h"
#include "host/devices_page.h"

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

constexpr char TABLET_AGENT[] =
    "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Mobile/15E148 Safari/604.1";

void waiting_device_over_a_connection(benchmark::State& state) {
    device_registry devices([] {});
    const std::string tablet = "10.200.1.2";
    for (auto _ : state)
        benchmark::DoNotOptimize(devices.allows_control(tablet, asked_by::connection, device_action::typed, TABLET_AGENT));
}
BENCHMARK(waiting_device_over_a_connection);

// A registry full of devices that asked over a connection.
device_lists full_class() {
    device_registry devices([] {});
    const auto sources = addresses(64);
    for (std::size_t i = 0; i < sources.size(); ++i)
        devices.allows_control(sources[i], asked_by::connection,
                               i % 2 ? device_action::sent_file : device_action::opened_page, TABLET_AGENT);
    return devices.devices();
}

const std::string SECRET(64, 'a');

void devices_page_for_a_full_class(benchmark::State& state) {
    const device_lists lists = full_class();
    viewer_counts viewers;
    for (const auto& address : addresses(30)) viewers[address] = 1;
    const auto names = [](const std::string& address) { return "tablet-" + address.substr(address.rfind('.') + 1); };
    for (auto _ : state) benchmark::DoNotOptimize(devices_page_html(lists, SECRET, names, viewers));
}
BENCHMARK(devices_page_for_a_full_class);

void devices_page_with_addresses_alone(benchmark::State& state) {
    device_lists lists = full_class();
    lists.details.clear();
    for (auto _ : state) benchmark::DoNotOptimize(devices_page_html(lists, SECRET));
}
BENCHMARK(devices_page_with_addresses_alone);

} // namespace
} // namespace quillmere

BENCHMARK_MAIN();
