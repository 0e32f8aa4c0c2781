/*
 * Reads what a receiver sends outside its RTSP replies and builds the one answer we owe it, in
 * functions that keep no state. Multi-byte fields are big-endian whatever the host's byte order.
 * The datagram parsers check the length before touching a byte, so the small helpers do no bounds
 * checks of their own.
 */
#include "elvoria/outputs/airplay/packets.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace elvoria::outputs::airplay {

namespace {

void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

std::uint16_t get16(const char* in) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(in[0]) << 8) |
                                      static_cast<unsigned char>(in[1]));
}

unsigned payload_type(std::string_view packet) {
    // The top bit is the RTP marker, not part of the type: 0xd2 and 0x52 both read as 0x52.
    return static_cast<unsigned char>(packet[1]) & 0x7f;
}

}  // namespace

std::optional<int> volume_from_body(std::string_view text) {
    std::string body(text);
    for (auto& c : body) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = body.find("volume:");
    if (at == std::string::npos) return std::nullopt;
    const char* start = body.c_str() + at + 7;
    char* end = nullptr;
    double db = std::strtod(start, &end);
    if (end == start || !std::isfinite(db)) return std::nullopt;
    // From -30 up the scale is linear: -15 gives 50, and a positive value is held at 100.
    if (db <= -30.0) return 0;
    return static_cast<int>(std::lround(std::clamp((db + 30.0) / 30.0 * 100.0, 0.0, 100.0)));
}

std::optional<std::string> timing_answer(std::string_view request, std::uint64_t (*now)()) {
    if (request.size() < 32 || payload_type(request) != 0x52) return std::nullopt;
    // The clock is read twice so that the asker can take our handling time out of the round trip.
    std::uint64_t received = now();
    std::string p;
    p.push_back(static_cast<char>(0x80));
    p.push_back(static_cast<char>(0xd3));
    p.push_back(0);
    p.push_back(7);
    put32(p, 0);
    p.append(request.data() + 24, 8);  // their send time as the origin
    put32(p, static_cast<std::uint32_t>(received >> 32));
    put32(p, static_cast<std::uint32_t>(received));
    std::uint64_t sent = now();
    put32(p, static_cast<std::uint32_t>(sent >> 32));
    put32(p, static_cast<std::uint32_t>(sent));
    return p;
}

std::optional<ResendRequest> resend_request(std::string_view packet, std::size_t window) {
    if (packet.size() < 8 || payload_type(packet) != 0x55) return std::nullopt;
    // With a window of 512, a count field of 65535 becomes 512.
    return ResendRequest{get16(packet.data() + 4),
                         std::min<std::size_t>(get16(packet.data() + 6), window)};
}

}  // namespace elvoria::outputs::airplay
