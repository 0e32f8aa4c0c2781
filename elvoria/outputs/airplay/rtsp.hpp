#pragma once
// RTSP as RAOP receivers speak it: replies are HTTP-like heads with a CSeq and an optional
// body sized by Content-Length.
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvoria::outputs::airplay {

class RtspError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_HEAD = 16 * 1024;
inline constexpr std::size_t MAX_BODY = 64 * 1024;

struct RtspReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name, matched without case.
    std::optional<std::string> header(std::string_view name) const;
};

// One reply from the start of `data` and the bytes it used; nothing while incomplete.
// Throws RtspError on anything that is not a bounded RTSP/1.0 reply.
std::optional<std::pair<RtspReply, std::size_t>> parse_rtsp_reply(std::string_view data);

// "RTP/AVP/UDP;unicast;server_port=6000;control_port=6001" -> {"server_port": "6000", ...}.
std::map<std::string, std::string> parse_transport(std::string_view transport);

}  // namespace elvoria::outputs::airplay
