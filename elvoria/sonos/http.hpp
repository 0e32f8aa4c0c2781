#pragma once
// Small bounded HTTP requests to speakers: every call has a total time limit and a cap
// on the body it will read, so a silent or flooding device cannot hold a caller.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace elvoria::sonos {

inline constexpr std::size_t MAX_REPLY = 1 << 20;

struct Limits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds total{5000};
    std::size_t max_bytes = MAX_REPLY;
};

struct HttpReply {
    long status = 0;
    std::string body;
};

// Throws NetworkError (translated) on connection failure, time-out or an oversized body;
// `who` names the device in the message.
HttpReply http_request(const std::string& url, const std::string& who, const Limits& limits,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string* post_body = nullptr);

}  // namespace elvoria::sonos
