// fuzz-links: elvoria_library
// Lyrics kept in an audio file's own tags (ID3 SYLT and USLT frames, Vorbis comments,
// MP4 items) of damaged files. The first byte picks the name's extension, the rest is
// the file. The answer is nothing or a complete record of valid UTF-8 with its times.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "elvoria/library/lyrics.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "elvoria-fuzz-lyrics-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        return fs::path(pattern);
    }();
    if (size < 1) return 0;
    static const char* const exts[] = {".mp3", ".flac", ".ogg", ".m4a", ".wav"};
    const fs::path file = dir / (std::string("track") + exts[data[0] % 5]);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    auto found = elvoria::library::from_file(file);
    fs::remove(file);
    if (!found) return 0;
    const auto& r = *found;
    if (!r.is_object() || r.value("source", "") != "tags" || !r["found"].is_boolean() ||
        !r["plain"].is_string())
        __builtin_trap();
    if (!r["synced"].is_null()) {
        if (!r["synced"].is_array() || r["synced"].empty()) __builtin_trap();
        for (const auto& line : r["synced"])
            if (!line[0].is_number() || !std::isfinite(line[0].get<double>()) ||
                line[0].get<double>() < 0 || !line[1].is_string())
                __builtin_trap();
    }
    (void)r.dump();  // throws on text that is not UTF-8
    return 0;
}
