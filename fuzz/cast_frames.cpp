// fuzz-links: elvoria_cast
// A stream of bytes as a hostile receiver may send it: frames cut by length, each body
// read as a CastMessage, its payload read as the statuses the client takes in. Nothing
// may crash or read outside its input; a decoded message must survive its encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "elvoria/outputs/cast/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvoria::outputs::cast;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 4) {
        std::uint32_t n = 0;
        try {
            n = frame_length(reinterpret_cast<const unsigned char*>(in.data()));
        } catch (const CastError&) {
            return 0;
        }
        if (n > MAX_MESSAGE) __builtin_trap();
        if (in.size() - 4 < n) return 0;
        std::string_view body = in.substr(4, n);
        in.remove_prefix(4 + n);
        CastMessage m;
        try {
            m = decode_message(body);
        } catch (const CastError&) {
            continue;
        }
        CastMessage again = decode_message(encode_message(m));
        if (again.source != m.source || again.destination != m.destination ||
            again.name_space != m.name_space || again.payload != m.payload ||
            again.binary != m.binary)
            __builtin_trap();
        elvoria::Json payload = elvoria::Json::parse(m.payload, nullptr, false);
        if (payload.is_discarded()) continue;
        try {
            if (auto s = read_media_status(payload))
                if (s->current_time < 0 || (s->duration && *s->duration < 0)) __builtin_trap();
        } catch (const CastError&) {
        }
        try {
            auto r = read_receiver_status(payload);
            if (r.volume && (*r.volume < 0 || *r.volume > 1)) __builtin_trap();
        } catch (const CastError&) {
        }
    }
    return 0;
}
