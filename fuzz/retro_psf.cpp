// fuzz-links: elvoria_retro
// PSF tag blocks with lying sizes and offsets.
#include <cstdint>
#include <string_view>

#include "elvoria/retro/tags.hpp"
#include "elvoria/util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto tags =
        elvoria::retro::psf_tags(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [k, v] : tags)
        if (!elvoria::util::is_valid_utf8(k) || !elvoria::util::is_valid_utf8(v)) __builtin_trap();
    return 0;
}
