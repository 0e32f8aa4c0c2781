#pragma once
// The CastV2 wire: every message is a 4-byte big-endian length followed by one protobuf
// `CastMessage`; JSON payloads in the namespaces a sender uses. Pure functions, so that
// a fuzzer and the tests can drive them without a device.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "elvoria/outputs/output.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::outputs::cast {

inline constexpr const char* NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* NS_MEDIA = "urn:x-cast:com.google.cast.media";
inline constexpr const char* DEFAULT_MEDIA_RECEIVER = "CC1AD845";

// Real messages stay far below this; a larger length is a broken or hostile peer.
inline constexpr std::uint32_t MAX_MESSAGE = 64 * 1024;

class CastError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No connection to the device at all.
class CastUnreachable : public CastError, public outputs::Unreachable {
  public:
    using CastError::CastError;
};

// A failure the listener reads as it is.
class CastSaid : public CastError, public outputs::Said {
  public:
    using CastError::CastError;
};

// The device answered a request with a refusal ("LAUNCH_ERROR", "LOAD_FAILED"...).
class CastRefused : public CastError {
  public:
    CastRefused(std::string refusal, const std::string& text)
        : CastError(text), type(std::move(refusal)) {}
    const std::string type;
};

struct CastMessage {
    std::string source = "sender-0";
    std::string destination = "receiver-0";
    std::string name_space;
    std::string payload;  // UTF-8 text, or the bytes of a binary payload
    bool binary = false;
};

// The protobuf body alone, and the framed message with its length.
std::string encode_message(const CastMessage& m);
std::string encode_frame(const CastMessage& m);
// Reads one protobuf body; throws CastError on anything that is not a well-formed
// message with its namespace and a payload.
CastMessage decode_message(std::string_view body);
// The body length announced by a 4-byte header; throws CastError beyond MAX_MESSAGE.
std::uint32_t frame_length(const unsigned char header[4]);

// What the program reads of a MEDIA_STATUS entry.
struct MediaStatus {
    long long session = 0;
    std::string player_state;  // upper case
    std::string idle_reason;   // upper case, empty when absent
    double current_time = 0;
    std::optional<double> duration;
};
// The first entry of a MEDIA_STATUS payload's "status" list; nothing when the list is
// empty or absent; throws CastError on a payload that is not such a message.
std::optional<MediaStatus> read_media_status(const Json& payload);

struct ReceiverStatus {
    std::optional<double> volume;  // 0..1
    // The default media receiver's session, when it runs.
    std::string transport_id;
    std::string session_id;
};
// A RECEIVER_STATUS payload; throws CastError on one that is not.
ReceiverStatus read_receiver_status(const Json& payload);

}  // namespace elvoria::outputs::cast
