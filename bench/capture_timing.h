// Timing helpers of the capture benchmarks: medians of milliseconds and the
// median time of a grab of a context's whole first monitor.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/capture.h"

namespace quillmere::bench {

using clock_type = std::chrono::steady_clock;

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Median over `grabs` grabs of the first monitor (the whole screen's region).
inline double median_grab_ms(capture_context& capture, int grabs) {
    const auto region = capture.monitors().at(1);
    std::vector<double> times;
    for (int i = 0; i < grabs; ++i) {
        const auto start = clock_type::now();
        capture.grab(region);
        times.push_back(ms_since(start));
    }
    return median(times);
}

} // namespace quillmere::bench
