// fuzz-links: elvoria_server
// Request paths through decoding and splitting, ids, counts, and client addresses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "elvoria/server/net.hpp"
#include "elvoria/server/url.hpp"

using namespace elvoria::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto segments = split_path(text);
    for (const auto& s : segments) {
        if (s.empty() || s.find('/') != std::string::npos) std::abort();
        if (auto id = parse_id(strip_extension(s));
            id && (*id > 999999999999 || *id < -999999999999))
            std::abort();
        if (auto n = parse_count(s, 6, ".wav"); n && (*n < 0 || *n > 999999)) std::abort();
        equal_constant_time(s, text);
    }
    // Decoding never makes text longer.
    if (percent_decode(text).size() > text.size()) std::abort();
    is_allowed_client(text);
    is_loopback(text);
    return 0;
}
