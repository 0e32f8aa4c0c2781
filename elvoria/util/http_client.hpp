#pragma once
// One blocking HTTP(S) GET on libcurl with the limits online lookups need: a time-out
// per connection or read step, a deadline for the whole answer and a size cap.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace elvoria::util {

// The server answered with an error status.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& url)
        : std::runtime_error("HTTP " + std::to_string(status) + " : " + url), status(status) {}
    int status;
};

// No answer: address, connection, time-out or other input/output failure.
class NetworkError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The answer was too large or too slow; `what` is the text callers show.
class DownloadTooLong : public NetworkError {
  public:
    DownloadTooLong() : NetworkError("téléchargement trop long") {}
};

struct HttpOptions {
    std::string accept = "*/*";
    std::string user_agent;
    std::chrono::milliseconds step_timeout{15000};
    std::chrono::milliseconds deadline{30000};
    std::size_t max_bytes = 10 * 1024 * 1024;
};

// The whole body of a 2xx answer, redirects followed (http and https only). A redirect
// leads only back to the address first asked or to a public one, never into this
// computer or its network.
std::string http_get(const std::string& url, const HttpOptions& options);

// Whether an IP address in text form is reachable on the open internet: not loopback,
// private, link-local, shared (100.64.0.0/10), unspecified or multicast, IPv4-mapped
// forms included. A host name is not an address and gives false.
bool is_public_address(const std::string& ip);

// Percent-encoding of everything but unreserved characters (for a path segment).
std::string url_encode(const std::string& text);

// application/x-www-form-urlencoded, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace elvoria::util
