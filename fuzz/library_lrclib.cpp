// fuzz-links: elvoria_library
// LRCLIB answers as a hostile or broken service may send them, served from loopback.
// The first byte picks the exchange: a search alone (no duration known), a direct get,
// or a get answered 404 and then a search. The rest is the answer. The result is a
// complete record of valid UTF-8, or an ordinary error.
#include <stdlib.h>

#include <cstdint>
#include <exception>
#include <string>

#include "elvoria/library/lyrics.hpp"
#include "fuzz/loopback_http.hpp"

using elvoria::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::LoopbackHttp server;
    static const bool env = [] {
        return setenv("ELVORIA_LRCLIB_URL", server.base().c_str(), 1) == 0;
    }();
    (void)env;
    if (size < 1) return 0;
    std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    Json track{{"artist", "Artiste"}, {"title", "Titre"}, {"album", "Album"}, {"duration", 200}};
    switch (data[0] % 3) {
        case 0:
            track.erase("duration");
            server.serve({{200, answer}});
            break;
        case 1:
            server.serve({{200, answer}});
            break;
        default:
            server.serve({{404, ""}, {200, answer}});
            break;
    }
    Json r;
    try {
        r = elvoria::library::from_lrclib(track);
    } catch (const std::exception&) {
        return 0;
    }
    if (!r.is_object() || r.value("source", "") != "lrclib" || !r["found"].is_boolean() ||
        !r["plain"].is_string() || !(r["synced"].is_null() || r["synced"].is_array()))
        __builtin_trap();
    (void)r.dump();  // throws on text that is not UTF-8
    return 0;
}
