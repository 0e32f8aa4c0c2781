// fuzz-links: elvoria_retro
// Song-length databases: any text gives a table of non-negative times.
#include <cstdint>
#include <string_view>

#include "elvoria/retro/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto table = elvoria::retro::parse_songlengths(
        std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [key, times] : table)
        for (double t : times)
            if (!(t >= 0)) __builtin_trap();
    return 0;
}
