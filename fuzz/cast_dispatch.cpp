// fuzz-links: elvoria_cast
// A Cast device's stream as the client's reader takes it in: frames cut by length, each
// message dispatched by namespace and type to the heartbeat, connection, receiver and
// media handling, which keep the statuses the player reads. A broken frame or payload
// ends the stream with an ordinary error; nothing may crash, only a PING is answered,
// and the statuses kept stay within their bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "elvoria/outputs/cast/client.hpp"

using namespace elvoria::outputs::cast;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CastDevice device("127.0.0.1");
    std::string_view in(reinterpret_cast<const char*>(data), size);
    try {
        while (in.size() >= 4) {
            auto n = frame_length(reinterpret_cast<const unsigned char*>(in.data()));
            if (in.size() - 4 < n) break;
            CastMessage m = decode_message(in.substr(4, n));
            in.remove_prefix(4 + std::size_t{n});
            if (auto answer = device.take(m)) {
                if (m.name_space != NS_HEARTBEAT || answer->name_space != NS_HEARTBEAT ||
                    answer->destination != m.source || answer->source != m.destination)
                    __builtin_trap();
            }
            if (auto v = device.volume(); v && !(*v >= 0 && *v <= 1)) __builtin_trap();
            if (auto s = device.media_status();
                s && (!std::isfinite(s->current_time) || s->current_time < 0))
                __builtin_trap();
            if (auto t = device.adjusted_time(); t && (!std::isfinite(*t) || *t < 0))
                __builtin_trap();
        }
    } catch (const CastError&) {
    }
    return 0;
}
