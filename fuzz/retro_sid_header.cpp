// fuzz-links: elvoria_retro
// The PSID/RSID header of any bytes: a value error or fields, never a crash.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "elvoria/retro/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view d(reinterpret_cast<const char*>(data), size);
    try {
        auto h = elvoria::retro::read_sid_header(d);
        if (h.start_song < 1) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
