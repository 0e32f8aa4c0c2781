#pragma once
// SSDP search for Sonos ZonePlayers. Multicast: run only where that is wanted.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::sonos {

inline constexpr const char* ZONE_PLAYER = "urn:schemas-upnp-org:device:ZonePlayer:1";
// More players than any household has: a flood of answers costs no more than this.
inline constexpr std::size_t MAX_DEVICES = 64;

struct SsdpReply {
    std::string location;  // the device description URL
    std::string ip;        // its IPv4 host
    int port = 80;
    std::string usn;
};

// A search response that names a ZonePlayer with a plain http IPv4 location, else nothing.
std::optional<SsdpReply> parse_ssdp_reply(std::string_view datagram);

// Host and port of an http URL with an IPv4 literal host.
std::optional<std::pair<std::string, int>> http_host_port(std::string_view url);

// Searches for `timeout`, returning early `settle` after the first answer (devices answer
// within the MX of one second). One reply per address.
std::vector<SsdpReply> ssdp_search(
    std::chrono::milliseconds timeout,
    std::chrono::milliseconds settle = std::chrono::milliseconds(1200));

}  // namespace elvoria::sonos
