// fuzz-links: elvoria_library elvoria_retro
// Tag reading and cover extraction of damaged audio files. The first byte picks the
// container the file is named as, the rest is the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "elvoria/library/tags.hpp"

namespace {
namespace fs = std::filesystem;

const fs::path& work_dir() {
    static fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "elvoria-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const exts[] = {".mp3", ".flac", ".ogg", ".m4a", ".wav"};
    fs::path file = work_dir() / "Artist" / "Album" / (std::string("track") + exts[data[0] % 5]);
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    elvoria::library::FormatHooks hooks;
    elvoria::Json tags = elvoria::library::read_tags(hooks, file);
    // Whatever the bytes, the record is complete and its texts are valid UTF-8.
    if (!tags["title"].is_string() || tags["album_key"].get<std::string>().empty()) abort();
    (void)tags.dump();
    (void)elvoria::library::extract_cover(file);
    return 0;
}
