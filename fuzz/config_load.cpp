// fuzz-links: elvoria_core
// Any bytes in config.json: loading never throws, and a rewrite always parses back.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "elvoria/core/config.hpp"

namespace fs = std::filesystem;

// Writes the input over one config.json per process, loads it, reads two values, changes one and
// parses the file from disk again. A broken expectation aborts the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "elvoria-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    fs::path file = dir / "config.json";
    {
        // The inner scope closes the stream, so the bytes are in the file before Config reads it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    elvoria::Config config(file);
    (void)config.get_int("port", 0);
    (void)config.get_bool("elite", false);
    if (!config.all().is_object()) std::abort();
    config.set("volume", 0.5);
    // With exceptions off, unparsable text comes back as a discarded value.
    auto reread = elvoria::Json::parse(std::ifstream(file), nullptr, false);
    if (reread.is_discarded() || !reread.is_object()) std::abort();
    return 0;
}
