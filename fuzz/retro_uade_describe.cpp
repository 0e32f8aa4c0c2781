// fuzz-links: elvoria_retro
// What UADE prints when asked to describe a file: the subsong range and the player,
// format and module names. Only those keys come out, each a valid UTF-8 text.
#include <cstdint>
#include <string_view>

#include "elvoria/retro/uade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto out = elvoria::retro::parse_describe(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!out.is_object()) __builtin_trap();
    for (const auto& [key, value] : out.items()) {
        if (key != "subsongs" && key != "playername" && key != "formatname" &&
            key != "modulename")
            __builtin_trap();
        if (!value.is_string() || value.get<std::string>().empty()) __builtin_trap();
    }
    (void)out.dump();  // throws on text that is not UTF-8
    return 0;
}
