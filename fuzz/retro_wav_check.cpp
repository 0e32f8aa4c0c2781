// fuzz-links: elvoria_retro
// A converter's WAV before it is encoded: the header and length check, strict and not,
// and the audio check, on any bytes. The first byte says whether the file is UADE's raw
// PCM. A strict pass implies the lenient one, and a whole file has a WAV head and a
// data chunk that fits in it.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "elvoria/retro/wav_check.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path file = [] {
        std::string pattern = (fs::temp_directory_path() / "elvoria-fuzz-wav-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        return fs::path(pattern) / "out.wav";
    }();
    if (size < 1) return 0;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const bool raw = data[0] & 1;
    const bool strict = elvoria::retro::wav_whole(file, true);
    const bool lenient = elvoria::retro::wav_whole(file, false);
    if (strict && !lenient) __builtin_trap();
    if (lenient && (size - 1 < 12 || std::memcmp(data + 1, "RIFF", 4) != 0 ||
                    std::memcmp(data + 9, "WAVE", 4) != 0))
        __builtin_trap();
    (void)elvoria::retro::holds_audio(file, raw);
    return 0;
}
