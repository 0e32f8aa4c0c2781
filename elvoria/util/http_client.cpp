/*
 * Performs blocking GET requests through libcurl under a size cap and an overall deadline, and
 * builds percent-encoded text for URLs and forms. http_get keeps a Transfer on its stack and gives
 * its address to both callbacks. They stop curl through their return value and set too_long, which
 * lets http_get tell its own aborts from network failures. A body is returned only for a 2xx
 * status; other outcomes become exceptions.
 */
#include "elvoria/util/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace elvoria::util {

namespace {

// Must outlive curl_easy_perform, which hands it to the callbacks. too_long stands for both
// limits, size and time.
struct Transfer {
    std::string body;
    std::size_t max_bytes = 0;
    std::chrono::steady_clock::time_point deadline;
    bool too_long = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->body.append(data, n);
    // The chunk is appended before the test, so body may briefly exceed the cap by one chunk, but
    // it is then discarded. A body of exactly max_bytes passes.
    if (t->body.size() > t->max_bytes || std::chrono::steady_clock::now() > t->deadline) {
        t->too_long = true;
        return 0;  // aborts the transfer
    }
    return n;
}

// Also called while the peer sends nothing, so a trickling body meets its deadline.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (std::chrono::steady_clock::now() > t->deadline) {
        t->too_long = true;
        return 1;
    }
    return 0;
}

// curl_global_init has to finish before a handle is used; call_once makes threads that arrive
// together wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string http_get(const std::string& url, const HttpOptions& options) {
    global_init();
    // The smart pointers free the handle and the header list on the throwing paths as well.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw NetworkError("curl indisponible");
    Transfer t;
    t.max_bytes = options.max_bytes;
    t.deadline = std::chrono::steady_clock::now() + options.deadline;
    std::string accept = "Accept: " + options.accept;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The limit is set for redirects too, so a server cannot send the transfer on to a scheme such
    // as file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.step_timeout.count()));
    // A read step that brings nothing for the step time-out ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts this in whole seconds: 2500 ms becomes 2, and 400 ms would become 0, which turns
    // the check off, hence the minimum of 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options.step_timeout.count() / 1000)));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Without this curl does not call on_progress, and the deadline would be tested only when data
    // arrives.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    CURLcode rc = curl_easy_perform(h);
    // Comes first because an abort from a callback also makes rc an error, which would otherwise
    // be reported as a network or HTTP failure.
    if (t.too_long) throw DownloadTooLong();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // A cut-off answer after an error status still reports the status.
        if (status >= 400) throw HttpError(static_cast<int>(status), url);
        throw NetworkError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    if (status >= 400) throw HttpError(static_cast<int>(status), url);
    // Redirects have been followed by now, so a 3xx that remains, such as 304, ends here.
    if (status < 200 || status >= 300)
        throw NetworkError("réponse HTTP inattendue " + std::to_string(status));
    return std::move(t.body);
}

namespace {

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". "a b&c" gives "a%20b%26c", or "a+b%26c"
// with plus_for_space. The unsigned type is needed for isalnum and for the index shifts.
std::string percent_encode(const std::string& s, bool plus_for_space) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && plus_for_space) {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string url_encode(const std::string& text) {
    return percent_encode(text, false);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        // After the first pair out holds at least "=", so this test works even with an empty key.
        // Pairs keep their order and duplicates: ("q", "a b"), ("n", "1") gives "q=a+b&n=1".
        if (!out.empty()) out += '&';
        out += percent_encode(k, true) + "=" + percent_encode(v, true);
    }
    return out;
}

}  // namespace elvoria::util
