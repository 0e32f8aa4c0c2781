#pragma once
// What a RAOP receiver sends us besides RTSP replies: its volume in a GET_PARAMETER
// body, and the timing and resend requests on the UDP ports we open for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace elvoria::outputs::airplay {

// "volume: -15.000000" in a reply body (dB, -30 to 0, -144 for muted) as 0 to 100;
// none when the body does not say.
std::optional<int> volume_from_body(std::string_view body);

// Our answer to a timing request (payload type 0x52, at least 32 bytes), its origin the
// request's send time, stamped with NTP times from `now` as it is received and answered;
// none for any other datagram.
std::optional<std::string> timing_answer(std::string_view request, std::uint64_t (*now)());

struct ResendRequest {
    std::uint16_t first = 0;
    std::size_t count = 0;  // at most the window asked for
};
// A request for lost packets (payload type 0x55, at least 8 bytes).
std::optional<ResendRequest> resend_request(std::string_view packet, std::size_t window);

}  // namespace elvoria::outputs::airplay
