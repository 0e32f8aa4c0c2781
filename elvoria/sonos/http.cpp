/*
 * Makes one blocking HTTP exchange through libcurl, with a new handle for each call. The body
 * gathers in a Sink on the caller's stack until the transfer ends or the size cap stops it, and
 * transport failures become a NetworkError with a translated reason. An HTTP error status is not a
 * failure here: it comes back in the reply for the caller to judge.
 */
#include "elvoria/sonos/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "elvoria/core/i18n.hpp"
#include "elvoria/sonos/errors.hpp"

namespace elvoria::sonos {
namespace {

struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_big = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * n;
    // A body of exactly max bytes still passes: with a cap of 1048576 and 1048000 bytes held, a
    // chunk of 576 is kept and one of 577 stops the transfer.
    if (sink->body.size() + bytes > sink->max) {
        sink->too_big = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

// Why the request failed, in the user's words rather than the library's.
std::string reason(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            return tr("connexion refusée");
        case CURLE_OPERATION_TIMEDOUT:
            return tr("pas de réponse à temps");
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return tr("connexion coupée");
        case CURLE_COULDNT_RESOLVE_HOST:
            return tr("adresse introuvable");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return tr("réponse non HTTP");
        default:
            return tr("erreur réseau");
    }
}

// call_once makes concurrent first callers wait until libcurl's global set-up has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpReply http_request(const std::string& url, const std::string& who, const Limits& limits,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string* post_body) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        throw NetworkError(tr("Enceinte {name} injoignable : {msg}",
                              {{"name", who}, {"msg", tr("erreur réseau")}}));
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // A speaker answers at once; "Expect: 100-continue" would only add a round trip.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);

    Sink sink;
    sink.max = limits.max_bytes;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // "*" bypasses proxies for every host, including one set in the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    // A redirect is returned as the reply, with its 3xx status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // This limit covers the whole exchange, connecting included; libcurl takes 0 as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // libcurl keeps the pointer without copying the list, so guard must live past
    // curl_easy_perform. The same holds for post_body's bytes.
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
    // Tested before rc, since the aborted transfer also sets an error code, which reason() would
    // turn into the general network error.
    if (sink.too_big)
        throw NetworkError(tr("Réponse trop volumineuse de l'enceinte {name}", {{"name", who}}));
    if (rc != CURLE_OK)
        throw NetworkError(
            tr("Enceinte {name} injoignable : {msg}", {{"name", who}, {"msg", reason(rc)}}));
    HttpReply reply;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
}

}  // namespace elvoria::sonos
