// fuzz-links: elvoria_heos elvoria_bluos elvoria_linkplay
// Speaker answers: HEOS reply and event lines with their messages, BluOS SyncStatus and
// Status documents, LinkPlay status objects. The first byte picks the reader; none may
// crash, hang or read outside its input, and every failure must be an ordinary error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "elvoria/outputs/bluos/bluos.hpp"
#include "elvoria/outputs/heos/heos.hpp"
#include "elvoria/outputs/linkplay/linkplay.hpp"

using namespace elvoria::outputs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 5) {
            case 0: {
                auto line = heos::heos_parse(text);
                if (line.contains("heos") && line["heos"].is_object() &&
                    line["heos"].contains("message") && line["heos"]["message"].is_string())
                    heos::heos_message(line["heos"]["message"].get<std::string>());
                break;
            }
            case 1:
                heos::heos_message(text);
                heos::heos_line(std::string(text), {{"url", std::string(text)}});
                break;
            case 2:
                bluos::parse_sync_status(text);
                break;
            case 3:
                bluos::parse_status(text);
                break;
            case 4:
                linkplay::parse_player_status(text);
                linkplay::linkplay_encode(text);
                break;
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
