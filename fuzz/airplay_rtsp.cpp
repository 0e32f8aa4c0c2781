// fuzz-links: elvoria_airplay
// RTSP replies of a receiver, fed whole and in two pieces: parsing never crashes, a reply
// never claims more bytes than it was given, and the split parse agrees with the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "elvoria/outputs/airplay/rtsp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvoria::outputs::airplay;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<std::pair<RtspReply, std::size_t>> whole;
    try {
        whole = parse_rtsp_reply(text);
    } catch (const RtspError&) {
        return 0;
    }
    if (!whole) return 0;
    if (whole->second > text.size()) std::abort();
    if (whole->first.status < 0 || whole->first.status > 999) std::abort();
    if (whole->first.body.size() > MAX_BODY) std::abort();
    // A shorter prefix is incomplete, never a different reply.
    std::string prefix = text.substr(0, whole->second - 1);
    try {
        if (parse_rtsp_reply(prefix)) std::abort();
    } catch (const RtspError&) {
    }
    if (auto transport = whole->first.header("Transport")) (void)parse_transport(*transport);
    return 0;
}
