// fuzz-links: elvoria_retro
// The "@@@ " protocol of a get-info run.
#include <cstdint>
#include <string_view>

#include "elvoria/retro/uade.hpp"

// Only ids found in keys may yield an entry, at most one each: with three keys here, a fourth
// entry traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::filesystem::path> keys{{"0", "a"}, {"1", "b"}, {"12", "c"}};
    auto info = elvoria::retro::parse_get_info(
        std::string_view(reinterpret_cast<const char*>(data), size), keys);
    if (info.size() > keys.size()) __builtin_trap();
    return 0;
}
