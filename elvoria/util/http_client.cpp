/*
 * Downloads a URL into memory through libcurl and encodes text for URLs and forms. http_get()
 * follows redirects itself, one request per hop, while the transfer callbacks enforce the size
 * limit and a deadline shared by all hops. From the second hop on, the target is checked first as
 * written in the URL and, without a proxy, again on the address curl is about to connect to.
 * Callbacks report through flags in Transfer and HopGuard, which http_get() reads before curl's
 * own result code.
 */
#include "elvoria/util/http_client.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "elvoria/util/text.hpp"

namespace elvoria::util {

namespace {

// Shared by both callbacks through their user pointer. It outlives the individual requests, so the
// deadline covers the whole chain of redirects.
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
    // The chunk is appended before the test, so a body of exactly max_bytes passes and one byte
    // more stops the transfer. The excess is not returned, since http_get() throws once too_long
    // is set.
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

void global_init() {
    static std::once_flag once;
    // Global initialisation must happen once before any handle is used; call_once makes
    // simultaneous first downloads wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Reduces IPv4 addresses and the IPv6 forms that embed one to a 32-bit number and compares it with
// the closed blocks. Other IPv6 addresses are judged by their leading bytes. Text that is not a
// numeric address, host names included, gives false.
bool is_public_address(const std::string& ip) {
    in6_addr v6{};
    in_addr v4{};
    std::uint32_t bits = 0;
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        bits = ntohl(v4.s_addr);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        const auto* b = v6.s6_addr;
        const bool mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) &&
                            b[10] == 0xFF && b[11] == 0xFF;
        // ::a.b.c.d, the old compatible form, reaches the same IPv4 host.
        const bool compatible = std::all_of(b, b + 12, [](std::uint8_t x) { return x == 0; });
        if (!mapped && !compatible) {
            if (b[0] == 0xFF) return false;                           // multicast
            if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
            if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
            if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // fec0::/10
            return true;
        }
        // The last four bytes, highest first, match the host byte order that ntohl gives above.
        // For ::1 this yields 1, which falls in the first block below.
        bits = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
               (std::uint32_t{b[14]} << 8) | b[15];
    } else {
        return false;
    }
    struct Block {
        std::uint32_t base, mask;
    };
    static constexpr Block closed[] = {
        {0x00000000u, 0xFF000000u},  // 0.0.0.0/8, :: and ::1 among the compatible forms
        {0x0A000000u, 0xFF000000u},  // 10/8
        {0x64400000u, 0xFFC00000u},  // 100.64/10
        {0x7F000000u, 0xFF000000u},  // 127/8
        {0xA9FE0000u, 0xFFFF0000u},  // 169.254/16
        {0xAC100000u, 0xFFF00000u},  // 172.16/12
        {0xC0000000u, 0xFFFFFF00u},  // 192.0.0/24
        {0xC0A80000u, 0xFFFF0000u},  // 192.168/16
        {0xC6120000u, 0xFFFE0000u},  // 198.18/15
        {0xE0000000u, 0xE0000000u},  // multicast, reserved and broadcast
    };
    return std::none_of(std::begin(closed), std::end(closed),
                        [&](const Block& c) { return (bits & c.mask) == c.base; });
}

namespace {

// A family other than IPv4 or IPv6 gives an empty text, which is_public_address() does not accept.
std::string address_text(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                    sizeof text);
    return text;
}

long address_port(const sockaddr* a) {
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
    return 0;
}

// Where a redirect may lead: the server first asked (it chose to be asked) or the open
// internet. Checked on the address actually connected to, so a name that resolves
// differently the second time gains nothing.
struct HopGuard {
    // Off for the first request, whose address is the caller's choice and is recorded in first_ip
    // and first_port afterwards.
    bool checking = false;
    std::string first_ip;
    long first_port = 0;
    bool refused = false;

    bool allows(const std::string& ip, long port) const {
        return (ip == first_ip && port == first_port) || is_public_address(ip);
    }
};

// curl calls this for an address it is about to try, before connecting, so a refused address
// receives nothing.
curl_socket_t open_checked(void* user, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<HopGuard*>(user);
    const auto* a = &address->addr;
    if (guard->checking && !guard->allows(address_text(a), address_port(a))) {
        // The flag is not reset, so the request is rejected even if curl goes on to connect to
        // another address of the same host.
        guard->refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A proxy connects for us: then only the host written in the URL can be checked.
bool proxy_configured() {
    // Upper-case HTTP_PROXY is absent because curl ignores it too. A variable set to an empty
    // value counts as unset.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// The host of a URL as written, without brackets; empty when it cannot be read.
std::string url_host(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
    // Copied first, because the text belongs to curl and is freed on the next line.
    std::string out(host);
    curl_free(host);
    // inet_pton does not accept the brackets a URL puts around an IPv6 address.
    if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
        out = out.substr(1, out.size() - 2);
    return out;
}

// Hops count from 0, so ten redirects are followed and an eleventh throws.
constexpr int MAX_REDIRECTS = 10;

}  // namespace

// Returns the body of a 2xx answer and throws otherwise: DownloadTooLong for the size or deadline,
// HttpError for a status of 400 and above, NetworkError for the rest. HttpError carries the
// address first asked for, not the hop that failed.
std::string http_get(const std::string& url, const HttpOptions& options) {
    global_init();
    Transfer t;
    t.max_bytes = options.max_bytes;
    t.deadline = std::chrono::steady_clock::now() + options.deadline;
    std::string accept = "Accept: " + options.accept;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
    HopGuard guard;
    const bool proxied = proxy_configured();
    std::string current = url;

    // Redirects are followed here, one fresh connection each, so that every hop's address
    // is seen before anything is sent to it.
    for (int hop = 0;; ++hop) {
        // This check reads the host as written, which is the only one possible behind a proxy. A
        // literal equal to the first address passes here whatever its port; without a proxy,
        // open_checked() then compares the port as well.
        if (hop > 0) {
            std::string host = url_host(current);
            in6_addr any{};
            const bool literal = ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
                                 ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
            const std::string name = util::lower_ascii(host);
            // The suffix is 10 characters long, so the size test requires something in front of
            // it, as in "app.localhost".
            const bool loopback_name =
                name == "localhost" ||
                (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0);
            if (host.empty() || loopback_name ||
                (literal && !is_public_address(host) && host != guard.first_ip))
                throw NetworkError("redirection refusée : " + current);
            // Behind a proxy the socket leads to the proxy itself, often a private address, so
            // checking it would refuse ordinary redirects.
            guard.checking = !proxied;
        }
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) throw NetworkError("curl indisponible");
        char errbuf[CURL_ERROR_SIZE] = {0};
        // Drops what the previous hop sent along with its redirect.
        t.body.clear();

        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
        // Were curl to follow redirects itself, the host check at the top of the loop would be
        // skipped.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.step_timeout.count()));
        // A read step that brings nothing for the step time-out ends the transfer.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // curl counts this in whole seconds and 0 turns the check off, hence the minimum: 200 ms
        // becomes 1 second, and 2500 ms becomes 2.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(options.step_timeout.count() / 1000)));
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        // Progress reporting is off by default in curl, and on_progress would then not be called.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_checked);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);

        CURLcode rc = curl_easy_perform(h);
        // Both flags come before the result code, since curl reports a stop made by a callback
        // only as a general failure.
        if (t.too_long) throw DownloadTooLong();
        if (guard.refused) throw NetworkError("redirection refusée : " + current);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            // A cut-off answer after an error status still reports the status.
            if (status >= 400) throw HttpError(static_cast<int>(status), url);
            throw NetworkError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        }
        if (hop == 0) {
            char* ip = nullptr;
            curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
            guard.first_ip = ip ? ip : "";
            curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &guard.first_port);
        }
        // 304 is not a redirect to follow; it falls through to the unexpected-status error below.
        if (status >= 300 && status < 400 && status != 304) {
            char* next = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
            if (!next || !*next)
                throw NetworkError("réponse HTTP inattendue " + std::to_string(status));
            if (hop >= MAX_REDIRECTS) throw NetworkError("trop de redirections : " + url);
            // The text belongs to this hop's curl handle, which is destroyed when the loop
            // continues, so it is copied now.
            current = next;
            continue;
        }
        if (status >= 400) throw HttpError(static_cast<int>(status), url);
        if (status < 200 || status >= 300)
            throw NetworkError("réponse HTTP inattendue " + std::to_string(status));
        return std::move(t.body);
    }
}

namespace {

std::string percent_encode(const std::string& s, bool plus_for_space) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9". The unsigned type keeps bytes
    // above 127 valid for isalnum and as an index into HEX.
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

// A space becomes "%20" here, while form_encode() below writes it as "+".
std::string url_encode(const std::string& text) {
    return percent_encode(text, false);
}

// Keeps the order of the pairs, duplicates included. The pairs q = "a b" and n = "1&2" give
// "q=a+b&n=1%262"; a literal plus becomes "%2B", so it cannot be taken for a space.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += percent_encode(k, true) + "=" + percent_encode(v, true);
    }
    return out;
}

}  // namespace elvoria::util
