// fuzz-links: elvoria_youtube
// What the YouTube window's pages send: addresses for the link rule and the back button,
// Base64 pushes, and the PCM they carry into the encoder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "elvoria/youtube/live_audio.hpp"
#include "elvoria/youtube/youtube.hpp"

using namespace elvoria::youtube;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto alt = alt_watch_url(text)) {
        const std::string prefix = "https://" + ALT_HOST + "/watch?v=";
        if (alt->rfind(prefix, 0) != 0 || !_video_id(alt->substr(prefix.size()))) std::abort();
    }
    _site_page(text);
    _player_page(text);
    if (auto bytes = _decode_base64(text)) {
        if (text.size() % 4 != 0 || bytes->size() > text.size() / 4 * 3) std::abort();
        static LiveAudio live;
        if (!live.running()) live.start();
        live.push(*bytes);
    }
    return 0;
}
