// The name extensions that the host system's desktop starts as a program.
// One definition per host system, chosen by the build (runnable_extensions_*.cpp).
#pragma once

#include <span>
#include <string_view>

namespace quillmere {

// Extensions without the dot, in lower case (comparisons ignore case).
std::span<const std::string_view> runnable_extensions();

} // namespace quillmere
