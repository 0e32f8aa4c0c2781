#pragma once
#include <cstddef>

namespace elvoria::outputs::dlna {

inline constexpr const char* SSDP_HOST = "239.255.255.250";
inline constexpr unsigned short SSDP_PORT = 1900;
inline constexpr const char* RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1";
inline constexpr const char* AVT = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr const char* RC = "urn:schemas-upnp-org:service:RenderingControl:1";
// The most that is read of any device document or reply.
inline constexpr std::size_t MAX_XML = 524288;
inline constexpr std::size_t MAX_ERROR_BODY = 4096;

}  // namespace elvoria::outputs::dlna
