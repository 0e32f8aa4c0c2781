// fuzz-links: elvoria_library
// Lyrics text from files and services: time tags anywhere, any bytes, any line ends.
#include <cstdint>
#include <string>

#include "elvoria/library/lyrics.hpp"
#include "elvoria/util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto lines = elvoria::library::parse_lrc(text);
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].first < lines[i - 1].first) __builtin_trap();
    auto valid = elvoria::util::to_valid_utf8(text);
    auto result = elvoria::library::lyrics_result(elvoria::library::parse_lrc(valid), valid, "lrc");
    (void)result.dump();
    return 0;
}
