/*
 * Drives LinkPlay players over their HTTP API, where a request is a GET of /httpapi.asp carrying
 * one encoded command. linkplay_claim probes a found renderer with getStatusEx and, if the reply
 * fits, builds an output from it. From then on the output's commands go through request,
 * linkplay_get and fetch, in that order, starting with the scheme the probe succeeded on. Playback
 * state is polled: each state() call fetches the player status, parses it and feeds the end watch.
 * The mutex guards the remembered scheme and duration and is never held during a network exchange.
 */
#include "elvoria/outputs/linkplay/linkplay.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "elvoria/outputs/dlna/upnp.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::linkplay {
namespace {

// The full flag lets fetch tell a transfer stopped at the size limit from a real write failure,
// since curl reports both as CURLE_WRITE_ERROR.
struct Sink {
    std::string body;
    bool full = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * n;
    size_t room = dlna::MAX_XML - sink->body.size();
    // Keeps the body within MAX_XML bytes. A chunk that reaches the limit is cut to the room left,
    // and returning 0 makes curl abort, so no later call finds the room at zero.
    if (bytes >= room) {
        sink->body.append(data, room);
        sink->full = true;
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

std::string fetch(const std::string& scheme, const std::string& host, unsigned short port,
                  const std::string& query, double timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl indisponible");
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: fe80::1
    // becomes [fe80::1].
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string url = scheme + "://" + h + ":" + std::to_string(port) + "/httpapi.asp?" + query;
    Sink sink;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which matters when several threads make
    // requests.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Ignores any proxy set in the environment: the device is addressed directly.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // A redirect is not followed, so the request stays on the host that linkplay_get checked; a
    // 302 ends as an HTTP error below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Curl reads 0 as no time limit, so a timeout under a millisecond is raised to 1: 0.0004 s
    // would otherwise truncate to 0.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(timeout * 1000)));
    // A local device's own certificate: neither its signer nor its name can be checked.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    // A reply cut at the size limit still counts as an answer, and its status is checked like any
    // other.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full))
        throw UnreachableError(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300)
        throw std::runtime_error("erreur HTTP " + std::to_string(status));
    return util::to_valid_utf8(sink.body);
}

// Reads strings and numbers alike, so "42" and 42 both give "42". A missing key, null, boolean,
// array or object gives an empty string.
std::string text_of(const Json& o, const char* key) {
    if (!o.contains(key)) return "";
    const Json& v = o[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return v.dump();
    return "";
}

// Milliseconds to seconds, from a string or a number: "93500" gives 93.5. Missing, unparsable or
// non-finite values give 0, which state() takes as an unknown duration.
double millis(const Json& o, const char* key) {
    auto n = util::parse_double(util::trim(text_of(o, key)));
    return n && std::isfinite(*n) ? *n / 1000.0 : 0;
}

}  // namespace

std::string linkplay_encode(std::string_view command) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : command) {
        // The zero byte is excluded first because strchr would match it against the string's own
        // terminator. The colon stays bare as it separates the parts of a command, while & becomes
        // %26 so that a media URL cannot split the query.
        if ((std::isalnum(c) && c < 0x80) || (c != 0 && std::strchr(":/._-~", c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Answer linkplay_get(const std::string& host, const std::string& command, double timeout,
                    const std::string& scheme, const Ports& ports) {
    if (!is_local(host)) throw std::runtime_error("adresse hors du réseau local");
    std::string query = "command=" + linkplay_encode(command);
    std::vector<std::string> schemes;
    // With no known scheme, https is tried before http and the first success wins; a known scheme
    // is the only one tried.
    if (scheme.empty())
        schemes = {"https", "http"};
    else
        schemes = {scheme};
    std::string last = "aucune réponse";
    bool answered = false;
    for (const auto& s : schemes) {
        if (s != "https" && s != "http") continue;
        try {
            return Answer{fetch(s, host, s == "https" ? ports.https : ports.http, query, timeout),
                          s};
        } catch (const std::exception& e) {
            last = e.what();
            // One failure that is not Unreachable is enough to show the device is there: https
            // refused and then http answering 404 ends in the plain error, not in
            // UnreachableError.
            answered = answered || !dynamic_cast<const Unreachable*>(&e);
        }
    }
    // Silent on every scheme: the device is not there.
    if (!answered) throw UnreachableError("LinkPlay : " + last);
    throw std::runtime_error("LinkPlay : " + last);
}

std::optional<Json> linkplay_probe(const std::string& host, const Ports& ports) {
    try {
        // The one-second limit applies to each scheme, so a silent host can hold the caller for
        // about two seconds.
        Answer a = linkplay_get(host, "getStatusEx", 1.0, "", ports);
        auto parsed = util::parse_outside_json(a.body);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        Json status = std::move(*parsed);
        if (!status.contains("uuid") && !status.contains("DeviceName")) return std::nullopt;
        // Carries the scheme that worked to the LinkPlayOutput constructor, inside the status
        // itself.
        status["_scheme"] = a.scheme;
        return status;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

PlayerStatus parse_player_status(std::string_view text) {
    auto parsed = util::parse_outside_json(text);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("LinkPlay : réponse illisible");
    const Json& j = *parsed;
    PlayerStatus s;
    s.status = util::lower_ascii(util::trim(text_of(j, "status")));
    s.position = millis(j, "curpos");
    s.duration = millis(j, "totlen");
    std::string vol = text_of(j, "vol");
    // Nine digits at most keep stoi within int: 999999999 fits. An empty, signed or decimal value
    // leaves the volume unset instead of throwing.
    if (!vol.empty() && vol.size() <= 9 &&
        std::all_of(vol.begin(), vol.end(), [](char c) { return c >= '0' && c <= '9'; }))
        s.volume = std::stoi(vol);
    return s;
}

std::chrono::milliseconds LinkPlayOutput::seek_delay{1500};

namespace {

// Trimming serves only the test: a blank value falls back to b, while a is returned with its
// spaces intact.
std::string non_empty(std::string a, std::string b) {
    return util::trim(a).empty() ? b : a;
}

std::string renderer_model(const dlna::RendererInfo& info) {
    if (info.manufacturer.empty()) return info.model;
    if (info.model.empty()) return info.manufacturer;
    return info.manufacturer + " " + info.model;
}

}  // namespace

LinkPlayOutput::LinkPlayOutput(const dlna::RendererInfo& info, const Json& status,
                               const Ports& ports)
    : Output("linkplay:" + non_empty(text_of(status, "uuid"), info.udn),
             non_empty(text_of(status, "DeviceName"), info.name), info.host,
             non_empty(text_of(status, "project"), renderer_model(info))),
      ports_(ports),
      scheme_(text_of(status, "_scheme")) {}

std::string LinkPlayOutput::scheme() const {
    std::lock_guard lock(mutex_);
    return scheme_;
}

std::string LinkPlayOutput::request(const std::string& command) {
    // scheme() takes and releases the mutex before the exchange starts. Holding it across this
    // line would deadlock, as std::mutex is not recursive.
    Answer a = linkplay_get(host, command, 4.0, scheme(), ports_);
    std::lock_guard lock(mutex_);
    scheme_ = a.scheme;
    return std::move(a.body);
}

void LinkPlayOutput::play(const Media& media) {
    watch_.reset();
    {
        std::lock_guard lock(mutex_);
        // Kept for state(), which falls back on it when the player reports no length.
        duration_ = media.duration;
    }
    request("setPlayerCmd:play:" + media.url.value_or(""));
    // The play command carries no start position, so a resume is a seek sent after seek_delay,
    // blocking the calling thread meanwhile. A position of one second or less simply starts from
    // the beginning.
    if (media.position > 1) {
        std::this_thread::sleep_for(seek_delay);
        command("seek", media.position);
    }
}

void LinkPlayOutput::command(const std::string& cmd, const Json& value) {
    if (cmd == "pause") {
        request("setPlayerCmd:pause");
    } else if (cmd == "play") {
        request("setPlayerCmd:resume");
    } else if (cmd == "stop") {
        // The watch is told before the device, so a state() poll that sees the player stop finds
        // the request already recorded.
        watch_.user_stopped();
        request("setPlayerCmd:stop");
    } else if (cmd == "seek") {
        // Negative positions become 0 and fractions are dropped: 93.7 is sent as 93.
        double at = std::max(0.0, command_seconds(value));
        request("setPlayerCmd:seek:" + std::to_string(static_cast<long long>(at)));
    } else if (cmd == "volume") {
        request("setPlayerCmd:vol:" + std::to_string(command_volume(value)));
    } else {
        unknown_command(cmd);
    }
}

Json LinkPlayOutput::state() {
    PlayerStatus s = parse_player_status(request("getPlayerStatus"));
    std::string text = s.status == "play"                            ? "playing"
                       : s.status == "load" || s.status == "loading" ? "loading"
                       : s.status == "pause"                         ? "paused"
                                                                     : "stopped";
    double duration = s.duration;
    if (duration == 0) {
        std::lock_guard lock(mutex_);
        duration = duration_;
    }
    // Narrower than the "stopped" text above: an unlisted status word is shown as stopped, but the
    // watch is told neither playing nor stopped.
    bool stopped = s.status == "stop" || s.status == "none" || s.status.empty();
    bool ended = watch_.update(s.status == "play", stopped);
    return Json{{"state", text},
                {"position", s.position},
                {"duration", duration},
                {"volume", s.volume ? Json(*s.volume) : Json()},
                {"ended", ended}};
}

// The ports are captured by value, so the returned function can outlive this call. It gives
// nullptr for a renderer without a host or one whose probe fails, and each call with a host blocks
// for the probe.
dlna::Claim linkplay_claim(Ports ports) {
    return [ports](const dlna::RendererInfo& info) -> std::shared_ptr<Output> {
        if (info.host.empty()) return nullptr;
        auto status = linkplay_probe(info.host, ports);
        if (!status) return nullptr;
        return std::make_shared<LinkPlayOutput>(info, *status, ports);
    };
}

}  // namespace elvoria::outputs::linkplay
