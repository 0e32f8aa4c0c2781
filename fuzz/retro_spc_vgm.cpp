// fuzz-links: elvoria_retro
// SPC ID666 lengths and VGM/VGZ headers, gzip bombs included.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "elvoria/retro/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view d(reinterpret_cast<const char*>(data), size);
    double a = elvoria::retro::spc_length(d);
    double b = elvoria::retro::vgm_length(d);
    if (!(a >= 0) || !(b >= 0) || std::isinf(a) || std::isinf(b)) __builtin_trap();
    return 0;
}
