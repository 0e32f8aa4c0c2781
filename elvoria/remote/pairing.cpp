/*
 * Pairs phones with the PC and answers their calls. new_code() issues a short-lived code, pair()
 * trades it for a random token and stores the token's hash in the configuration, and check() finds
 * the device behind a token. call() and call_stream() do not check tokens themselves, so the
 * caller must do that first; they let through only listed methods and rewrite local media
 * addresses for the phone. mutex_ guards the current code and each change of the stored device
 * list.
 */
#include "elvoria/util/clock.hpp"
#include "elvoria/remote/pairing.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/util/crypto.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::remote {
namespace {

// Lets a code arrive as a number too, but 004217 must be sent as text: the number 4217 gives
// "4217", which does not match.
std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// One pass into a new string: replacing in place would move the tail once per match.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match at the same place forever, and the loop would never end.
    if (from.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
        out.append(text, start, pos - start);
        out += to;
        start = pos + from.size();
    }
    // A match moves start to at least 1, so 0 means none was found and text stays as it is.
    if (start == 0) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

}  // namespace

// The list is the whole permission: a name added here becomes callable by phones, and one left out
// is refused before the API sees it.
const std::vector<std::string>& REMOTE_METHODS() {
    static const std::vector<std::string> methods = {
        "add_to_playlist", "album", "albums", "artist", "artists", "browse", "codecs",
        "create_playlist", "delete_playlist", "facets", "favorites", "file_info",
        "file_track_ids", "folder_tracks", "history", "init", "legacy_details", "log_event",
        "lyrics", "most_played", "output_command", "output_play", "output_players",
        "output_release", "output_set_group", "output_set_member_volume", "output_state",
        "output_volumes", "outputs_discover", "played", "playlist", "playlists", "prepare",
        "rename_playlist", "search", "set_playlist_order", "sonos_command", "sonos_discover",
        "sonos_eq", "sonos_play", "sonos_players", "sonos_release", "sonos_set_eq",
        "sonos_set_group", "sonos_set_member_volume", "sonos_state", "sonos_volumes", "status",
        "subsongs", "toggle_favorite", "tracks"};
    return methods;
}

// These settings are erased from the reply to init and from no other, so another listed method
// that returned settings would need the same treatment.
const std::vector<std::string>& PRIVATE_SETTINGS() {
    static const std::vector<std::string> keys = {"music_folders", "remote_devices"};
    return keys;
}

bool is_remote_method(const std::string& method) {
    const auto& m = REMOTE_METHODS();
    return std::find(m.begin(), m.end(), method) != m.end();
}

// The configuration holds this digest, never the token. Pairing and checking must hash alike, or
// paired phones would no longer be recognised.
std::string token_hash(std::string_view token) { return util::sha256_hex(token); }

std::string log_safe(std::string_view text, std::size_t max_chars) {
    return util::one_line(text, max_chars);
}

// An empty wall clock falls back to the system's, while the monotonic one has no fallback here and
// must be callable. Code deadlines use the monotonic clock, so setting the PC's time does not move
// them; stored dates use the wall clock.
Pairing::Pairing(Config& config, api::Api& api, std::function<int()> media_port,
                 MonotonicClock monotonic, WallClock wall)
    : config_(config),
      api_(api),
      media_port_(std::move(media_port)),
      monotonic_(std::move(monotonic)),
      wall_(wall ? std::move(wall) : WallClock(util::unix_now)) {}

Json Pairing::new_code() {
    std::lock_guard lock(mutex_);
    // Replaces any earlier code, with a new deadline and a full set of tries. Padding keeps six
    // digits: 4217 becomes "004217".
    code_ = Code{fmt::format("{:06d}", util::random_below(1000000)), monotonic_() + CODE_TTL,
                 CODE_ATTEMPTS};
    return Json{{"code", code_->digits}, {"expires_in", CODE_TTL.count()}};
}

bool Pairing::has_code() {
    std::lock_guard lock(mutex_);
    // No timer clears a code; it is dropped when this method or pair() next looks after the
    // deadline.
    if (code_ && monotonic_() > code_->deadline) code_.reset();
    return code_.has_value();
}

// Takes no lock, because pair(), check() and revoke() call it while holding mutex_. A setting that
// is absent or not an array reads as an empty list.
Json Pairing::device_list() const {
    Json stored = config_.get("remote_devices");
    return stored.is_array() ? stored : Json::array();
}

// Returns nothing for a wrong, expired or absent code, and throws when the code was right but the
// device could not be stored. The token is handed out only here, as just its hash is kept.
std::optional<std::string> Pairing::pair(const Json& code, const Json& name, const std::string& ip) {
    std::string sent_name = name.is_string() ? name.get<std::string>() : "";
    std::optional<std::string> token;
    // Carries a storage failure out of the locked block, so that logging and throwing happen after
    // the lock is released.
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        if (code_ && monotonic_() > code_->deadline) code_.reset();
        if (code_) {
            // Comparing in constant time keeps the delay from telling how many leading digits were
            // right.
            if (util::constant_time_equal(util::trim(as_text(code)), code_->digits)) {
                // The bytes are made valid UTF-8 first, so that the cut to 60 counts whole
                // characters and the name can be stored as JSON.
                std::string clean = util::cut_chars(util::trim(util::to_valid_utf8(sent_name)), 60);
                if (clean.empty()) clean = tr("Appareil");
                token = util::base64url(util::random_bytes(32));
                auto now = static_cast<long long>(wall_());
                const Json before = device_list();
                Json devices = before;
                // This id is separate from the token and can be shown in lists; revoke() takes it
                // to name the device.
                devices.push_back(Json{{"id", util::hex(util::random_bytes(6))},
                                       {"name", clean},
                                       {"hash", token_hash(*token)},
                                       {"created", now},
                                       {"last_seen", now}});
                try {
                    config_.set("remote_devices", devices);
                } catch (const std::exception& e) {
                    // The phone never gets this token: no record may stand for it, and
                    // the code stays good for another try.
                    try {
                        config_.set("remote_devices", before);
                    } catch (const std::exception&) {
                    }
                    failure = e.what();
                    token.reset();
                }
                // A code pairs one phone, then is spent.
                if (token) code_.reset();
            } else if (code_->tries_left > 1) {
                // With 3 tries left, two wrong codes leave 2 and then 1, and the third discards
                // the code.
                --code_->tries_left;
            } else {
                code_.reset();
            }
        }
    }
    debuglog::log.info("Jumelage « {} » depuis {} : {}", log_safe(sent_name, 60),
                       ip, token ? "accepté" : failure.empty() ? "refusé" : "échec");
    if (!failure.empty())
        throw StoreFailure(tr("Jumelage impossible à enregistrer : {msg}", {{"msg", failure}}));
    return token;
}

std::optional<Json> Pairing::check(const std::string& token) {
    // Skips the hashing and the search when no token was sent.
    if (token.empty()) return std::nullopt;
    std::string digest = token_hash(token);
    Json devices = device_list();
    for (const auto& device : devices) {
        std::string hash = device.is_object() && device.contains("hash") && device["hash"].is_string()
                               ? device["hash"].get<std::string>()
                               : "";
        // An entry without a usable hash gives an empty string, which cannot equal a digest. Past
        // this line, device is therefore an object.
        if (!util::constant_time_equal(digest, hash)) continue;
        double last = device.contains("last_seen") && device["last_seen"].is_number()
                          ? device["last_seen"].get<double>()
                          : 0;
        double now = wall_();
        // Saves the date only once it is old enough, instead of writing the configuration at each
        // call. A missing date counts as 0 and is refreshed at once.
        if (now - last > LAST_SEEN_REFRESH) {
            std::lock_guard lock(mutex_);
            // The list is read again under the lock: writing back the copy from above could bring
            // back a device revoked since, or lose one just paired.
            Json fresh = device_list();
            for (auto& d : fresh)
                if (d.is_object() && d.value("id", Json()) == device.value("id", Json()))
                    d["last_seen"] = static_cast<long long>(now);
            try {
                config_.set("remote_devices", fresh);
            } catch (const std::exception&) {
                // A full disk loses the refresh only; the phone's call goes on.
            }
        }
        // This copy was read before the refresh, so it carries the earlier last_seen. It also
        // includes the hash, which devices() leaves out.
        return device;
    }
    return std::nullopt;
}

Json Pairing::devices() const {
    Json out = Json::array();
    for (const auto& d : device_list()) {
        if (!d.is_object()) continue;
        // Fields are picked by name, so the hash stays behind; a missing one shows as null.
        out.push_back(Json{{"id", d.value("id", Json())},
                           {"name", d.value("name", Json())},
                           {"created", d.value("created", Json())},
                           {"last_seen", d.value("last_seen", Json())}});
    }
    return out;
}

void Pairing::revoke(const std::string& id) {
    std::lock_guard lock(mutex_);
    Json kept = Json::array();
    // Entries that are not objects are kept, and an unknown id leaves the list as it was. Since
    // check() reads the list at each call, a removed device's token fails from the next one on.
    for (const auto& d : device_list())
        if (!(d.is_object() && d.value("id", Json()) == Json(id))) kept.push_back(d);
    config_.set("remote_devices", kept);
}

std::string Pairing::call(const std::string& method, const Json& args) {
    std::string text;
    // Joins the streamed parts, so both ways of calling apply the same rules.
    call_stream(method, args, [&text](std::string_view part) { text += part; });
    return text;
}

void Pairing::call_stream(const std::string& method, const Json& args,
                          const std::function<void(std::string_view)>& sink) {
    // The phone cannot reach the PC's loopback address, so this prefix becomes "/" and a link
    // ending in "cover/5" turns into "/cover/5" on the host the phone already uses. The port is
    // asked for at each call.
    const std::string local = fmt::format("http://127.0.0.1:{}/", media_port_ ? media_port_() : 0);
    Json result;
    if (!is_remote_method(method)) {
        result = Json{{"error", tr("Fonction disponible seulement sur le PC")}};
    } else {
        Json positional = args.is_array() ? args : Json::array();
        // Thrown before sink has received anything, so no partial answer goes out.
        if (method == "log_event" && (positional.empty() || positional.size() > 2))
            throw BadArguments();
        if (method != "init") {
            // Long lists come as text already; only `init` is edited here. A part ends
            // between records, so no address is split across two.
            std::string text;
            api_.call_stream(method, positional, [&](std::string_view part) {
                // The part is copied because the view cannot be edited; the one string is reused
                // from part to part.
                text.assign(part);
                replace_all(text, local, "/");
                sink(text);
            });
            return;
        }
        result = api_.call(method, positional);
        if (result.is_object() && result.contains("settings") && result["settings"].is_object()) {
            for (const auto& key : PRIVATE_SETTINGS()) result["settings"].erase(key);
            result["remote"] = true;
        }
    }
    // Invalid UTF-8 is replaced instead of making dump throw. Slashes are not escaped, so the
    // address is found as written.
    std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    replace_all(text, local, "/");
    sink(text);
}

}  // namespace elvoria::remote
