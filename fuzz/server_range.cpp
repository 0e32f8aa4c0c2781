// fuzz-links: elvoria_server
// Range headers against body sizes: any answer must lie inside the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "elvoria/server/audio_source.hpp"

using namespace elvoria::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::uint32_t raw;
    std::memcpy(&raw, data, 4);
    const std::uint64_t body = raw % 4 == 0 ? raw : raw % 100000;
    std::string_view header(reinterpret_cast<const char*>(data + 4), size - 4);
    try {
        auto r = parse_range(header, body);
        if (r && (r->start > r->end || r->end >= body)) std::abort();
    } catch (const Unsatisfiable&) {
    }
    return 0;
}
