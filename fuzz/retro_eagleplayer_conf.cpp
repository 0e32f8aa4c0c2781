// fuzz-links: elvoria_retro
// eagleplayer.conf as UADE (or anything pretending to be it) prints it.
#include <cstdint>
#include <string_view>

#include "elvoria/retro/uade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto names = elvoria::retro::parse_eagleplayer_conf(
        std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& n : names)
        if (n.empty() || elvoria::retro::TOO_GENERIC.count(n)) __builtin_trap();
    return 0;
}
