/*
 * Looks up an album's front picture in two stages: a search on MusicBrainz yields release-group
 * ids, then the Cover Art Archive is asked for the front of each id until one download succeeds.
 * The helpers above the class build the query and read the answer, and find() drives them through
 * search() and download(). Searches pass through paced_wait(), whose clock and mutex are shared by
 * the whole process, whereas image downloads go out unpaced. A picture that is merely absent ends
 * in an empty result, while one that failed for another reason ends in ImageUnavailable.
 */
#include "elvoria/covers/online_source.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "elvoria/core/version.hpp"
#include "elvoria/util/http_client.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::covers {

namespace {

// Guards last_paced, which stays empty until the first paced request, so that one leaves without
// waiting.
std::mutex pacing_mutex;
std::optional<std::chrono::steady_clock::time_point> last_paced;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string user_agent() {
    return std::string(core::APP_NAME) + "/" + core::VERSION + " (lecteur de musique personnel)";
}

std::string service_base(const char* env_name, const char* fallback) {
    const char* v = std::getenv(env_name);
    std::string base = v && *v ? v : fallback;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Either closer ends either opener, and nesting is not followed: "Album (Live) Two" gives "Album
// Two", but "A (b (c) d)" gives "A d)" because the first closer ends the part.
std::string simplify_title(const std::string& title) {
    std::string out;
    size_t i = 0;
    // The first closing bracket after the current position, looked for again only once
    // passed: a run of brackets that never close is read once, not once per bracket.
    size_t close = 0;
    while (i < title.size()) {
        char c = title[i];
        if (c == '(' || c == '[') {
            // Once the search has returned npos it is not repeated, since no closer can follow a
            // later position either.
            if (close != std::string::npos && close <= i) close = title.find_first_of(")]", i + 1);
            size_t j = close == std::string::npos ? title.size() : close;
            if (j < title.size()) {
                // The blanks on both sides of the bracket go with it.
                while (!out.empty() && is_space(out.back())) out.pop_back();
                size_t k = j + 1;
                while (k < title.size() && is_space(title[k])) ++k;
                out += ' ';
                i = k;
                continue;
            }
        }
        // A bracket that never closes lands here too and is kept as an ordinary character.
        out += c;
        ++i;
    }
    return util::trim(out);
}

std::string lucene_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out + "\"";
}

std::vector<std::string> parse_release_groups(const std::string& body) {
    auto doc = util::parse_json_limited<nlohmann::json>(body);
    std::vector<std::string> ids;
    if (!doc.is_object()) return ids;
    auto it = doc.find("release-groups");
    if (it == doc.end() || !it->is_array()) return ids;
    for (const auto& g : *it) {
        if (!g.is_object()) continue;
        // A missing or unreadable score stays 0 and so falls below MIN_SCORE. Fractions are cut,
        // so 84.9 counts as 84 and is dropped.
        long long score = 0;
        auto s = g.find("score");
        if (s != g.end()) {
            if (s->is_number_integer())
                score = s->get<long long>();
            else if (s->is_number())
                score = static_cast<long long>(s->get<double>());
            else if (s->is_string()) {
                // stoll throws on text that does not start with a number and on values out of
                // range; one bad score must not lose the other groups.
                try {
                    score = std::stoll(s->get<std::string>());
                } catch (...) {
                    score = 0;
                }
            }
        }
        auto id = g.find("id");
        if (score >= MIN_SCORE && id != g.end() && id->is_string() &&
            !id->get<std::string>().empty())
            ids.push_back(id->get<std::string>());
    }
    return ids;
}

OnlineSource::OnlineSource()
    : mb_search_(service_base("ELVORIA_MUSICBRAINZ_URL", "https://musicbrainz.org") +
                 "/ws/2/release-group/"),
      caa_base_(service_base("ELVORIA_COVERARTARCHIVE_URL", "https://coverartarchive.org")) {}

// The interval is the caller's own and runs from the moment the previous paced request was let go,
// not from its end. With the last one at 10.0 s, an interval of 1.1 and a call at 10.4 s, the
// sleep lasts 0.7 s.
void OnlineSource::paced_wait(double interval) {
    std::lock_guard lock(pacing_mutex);
    auto now = std::chrono::steady_clock::now();
    if (last_paced) {
        auto ready = *last_paced + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(interval));
        // Sleeping under the lock makes paced requests leave one at a time.
        if (ready > now) std::this_thread::sleep_for(ready - now);
    }
    // Read again after the sleep, so that the next interval starts when this request really
    // leaves.
    last_paced = std::chrono::steady_clock::now();
}

std::string OnlineSource::download(const std::string& url, const std::string& accept) {
    util::HttpOptions o;
    o.accept = accept;
    o.user_agent = user_agent();
    o.step_timeout = std::chrono::seconds(SOCKET_TIMEOUT);
    o.deadline = std::chrono::seconds(DOWNLOAD_DEADLINE);
    o.max_bytes = MAX_IMAGE;
    return util::http_get(url, o);
}

std::vector<std::string> OnlineSource::search(const std::string& artist, const std::string& title) {
    // Quoting for Lucene comes first and form encoding second; the other way round, the escapes
    // would be applied to already encoded text.
    std::string query =
        "releasegroup:" + lucene_quote(title) + " AND artist:" + lucene_quote(artist);
    std::string url =
        mb_search_ + "?" + util::form_encode({{"query", query}, {"fmt", "json"}, {"limit", "5"}});
    paced_wait(MB_INTERVAL);
    return parse_release_groups(download(url, "application/json"));
}

std::optional<std::string> OnlineSource::find(const std::string& artist, const std::string& album) {
    std::vector<std::string> titles{album};
    std::string simple = simplify_title(album);
    // The simplified title costs a second paced search, so it is tried only when it differs and
    // something is left of it.
    if (!simple.empty() && simple != album) titles.push_back(simple);
    bool unavailable = false;
    for (const auto& title : titles) {
        // The search stands outside the try block, so its failures reach the caller and are not
        // taken for a missing picture.
        for (const auto& id : search(artist, title)) {
            try {
                return download(caa_base_ + "/release-group/" + util::url_encode(id) + "/front-500",
                                "image/*");
            } catch (const util::HttpError& e) {
                // A 404 means this group has no front. Other failures are only remembered, because
                // a later id may still deliver a picture.
                if (e.status != 404) unavailable = true;
            } catch (const util::NetworkError&) {
                unavailable = true;
            }
        }
    }
    if (unavailable) throw ImageUnavailable();
    return std::nullopt;
}

}  // namespace elvoria::covers
