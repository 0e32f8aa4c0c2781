#pragma once
// Pairing of phones and the checks on their calls: one short-lived code at a time,
// one token per phone, stored only as its SHA-256 digest.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria {
class Config;
namespace api {
class Api;
}
}  // namespace elvoria

namespace elvoria::remote {

inline constexpr int DEFAULT_PORT = 34564;
inline constexpr std::chrono::seconds CODE_TTL{600};
inline constexpr int CODE_ATTEMPTS = 5;
inline constexpr std::size_t MAX_BODY = 1048576;
inline constexpr double LAST_SEEN_REFRESH = 300;

// What a paired phone may call; everything else stays on the PC.
const std::vector<std::string>& REMOTE_METHODS();
const std::vector<std::string>& PRIVATE_SETTINGS();
bool is_remote_method(const std::string& method);

std::string token_hash(std::string_view token);

// Text sent by a phone made fit for one debug-log line: valid UTF-8, control
// characters (line breaks included) turned into blanks, at most `max_chars` characters.
std::string log_safe(std::string_view text, std::size_t max_chars);

// A call whose argument list the method cannot take at all (answered 400).
class BadArguments : public std::runtime_error {
public:
    BadArguments() : std::runtime_error("bad arguments") {}
};

// A pairing that was accepted but could not be stored (full disk, unwritable
// settings); its text is translated, and the code stays valid.
class StoreFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Pairing {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<double()>;

    Pairing(Config& config, api::Api& api, std::function<int()> media_port,
            MonotonicClock monotonic = std::chrono::steady_clock::now, WallClock wall = nullptr);

    // {"code": six digits, "expires_in": 600}; replaces any earlier code.
    Json new_code();
    // Whether a code is still good: none after a pairing, five wrong tries or its 10 minutes.
    bool has_code();
    // A new token, or nothing when refused. `ip` only goes to the debug log. Throws
    // StoreFailure when the new device cannot be stored.
    std::optional<std::string> pair(const Json& code, const Json& name, const std::string& ip);
    // The paired-device record whose digest matches, refreshing its last_seen now and then.
    std::optional<Json> check(const std::string& token);
    Json devices() const;
    void revoke(const std::string& id);
    // One remote call as JSON text, with the PC's own media addresses made relative.
    std::string call(const std::string& method, const Json& args);
    // The same text in parts as Api::call_stream hands them on, each part edited alike.
    void call_stream(const std::string& method, const Json& args,
                     const std::function<void(std::string_view)>& sink);

private:
    struct Code {
        std::string digits;
        std::chrono::steady_clock::time_point deadline;
        int tries_left;
    };
    Json device_list() const;
    Config& config_;
    api::Api& api_;
    std::function<int()> media_port_;
    MonotonicClock monotonic_;
    WallClock wall_;
    std::mutex mutex_;
    std::optional<Code> code_;
};

}  // namespace elvoria::remote
