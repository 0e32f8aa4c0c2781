/*
 * Sends one HTTP request to a renderer through libcurl and returns its status and body, cut at a
 * size limit the caller gives. The write callback fills a local sink and aborts the transfer once
 * the limit is reached, and the caller of the transfer tells that abort from a real failure by the
 * sink's flag. An HTTP error status is not a failure: it comes back in the result.
 */
#include "elvoria/outputs/dlna/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/outputs/output.hpp"

namespace elvoria::outputs::dlna {
namespace {

struct Sink {
    std::string body;
    std::size_t max = 0;
    bool full = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * n;
    size_t room = sink->max - sink->body.size();
    // With max 4096 and 4000 bytes held, a 200-byte chunk adds 96 and ends the transfer. The body
    // stays within max, so room cannot wrap.
    if (bytes >= room) {
        sink->body.append(data, room);
        sink->full = true;
        return 0;  // enough read: ends the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

}  // namespace

HttpResult http_fetch(const std::string& url, double timeout, std::size_t max_bytes,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string* post_body) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl indisponible");
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // An empty value removes the Expect header, so libcurl does not hold a POST body back for a
    // 100 reply.
    list = curl_slist_append(list, "Expect:");
    // libcurl does not copy the list: it must outlive the transfer.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);
    Sink sink;
    sink.max = max_bytes;
    // libcurl takes 0 as no limit, so a zero or negative timeout becomes 1 ms.
    long ms = timeout > 0 ? static_cast<long>(timeout * 1000) : 1;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (post_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full))
        throw UnreachableError(url + " : " + curl_easy_strerror(rc));
    HttpResult result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(sink.body);
    return result;
}

std::string _http_get(const std::string& url, double timeout) {
    return http_fetch(url, timeout, MAX_XML).body;
}

}  // namespace elvoria::outputs::dlna
