// fuzz-links: elvoria_retro
// Standard MIDI files: lying track lengths, endless quantities, odd divisions.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "elvoria/retro/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto info =
        elvoria::retro::midi_info(std::string_view(reinterpret_cast<const char*>(data), size));
    if (info.contains("duration")) {
        double d = info["duration"].get<double>();
        if (!(d >= 0) || std::isinf(d)) __builtin_trap();
    }
    (void)info.dump();  // every text is valid UTF-8
    return 0;
}
