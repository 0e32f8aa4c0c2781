#pragma once
// Plain HTTP to renderers: bounded in time and in what is read (a longer body is cut).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace elvoria::outputs::dlna {

struct HttpResult {
    long status = 0;
    std::string body;
};

// Throws std::runtime_error when the device cannot be reached or does not answer in time.
HttpResult http_fetch(const std::string& url, double timeout, std::size_t max_bytes,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string* post_body = nullptr);

// The body of a GET, at most MAX_XML bytes.
std::string _http_get(const std::string& url, double timeout = 3.0);

}  // namespace elvoria::outputs::dlna
