/*
 * Registers media_state, the call by which the page reports what its player is doing, and turns
 * each report into a window::NowPlaying for the on_state callback. The handler refuses a report
 * that is not an object; now_playing then copies the known fields one at a time. Missing or
 * mistyped texts and numbers become defaults, so a partial report still gets through.
 */
#include <cmath>
#include <stdexcept>

#include "elvoria/api/api.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {

namespace {

std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return "";
    return util::cut_chars(util::to_valid_utf8(it->get<std::string>()), 500);
}

double seconds_of(const Json& record, const char* key, double fallback = 0) {
    auto it = record.find(key);
    if (it == record.end()) return fallback;
    auto n = to_number(*it);
    // NaN, infinities and negative numbers take the fallback as well, so the result is finite and,
    // with the fallbacks used here, not negative.
    return n && std::isfinite(*n) && *n >= 0 ? *n : fallback;
}

// What the page reports, checked field by field: it reaches the desktop's bus.
window::NowPlaying now_playing(const Json& s) {
    window::NowPlaying now;
    const std::string status = text_of(s, "status");
    now.status = status == "Playing" || status == "Paused" ? status : "Stopped";
    auto track = s.find("track");
    if (track != s.end() && track->is_object()) {
        auto id = track->find("id");
        if (id != track->end()) now.track_id = to_integer(*id).value_or(0);
        now.title = text_of(*track, "title");
        now.artist = text_of(*track, "artist");
        now.album = text_of(*track, "album");
        now.art_url = text_of(*track, "art_url");
        now.length = seconds_of(*track, "duration");
    }
    // An id of 0 stands for no track, so this overrides even a reported "Playing". It has to
    // follow the track block, which sets the id.
    if (now.track_id == 0) now.status = "Stopped";
    now.position = seconds_of(s, "position");
    // A volume of 1.7 is capped to 1.0; a missing or negative one also becomes 1.0, through the
    // fallback.
    now.volume = std::min(1.0, seconds_of(s, "volume", 1.0));
    auto flag = [&](const char* key) {
        auto it = s.find(key);
        return it != s.end() && to_boolean(*it);
    };
    now.can_next = flag("can_next");
    now.can_previous = flag("can_previous");
    now.output = text_of(s, "output");
    return now;
}

}  // namespace

void Api::attach_media_keys(std::function<void(const window::NowPlaying&)> on_state) {
    expose("media_state", [on_state = std::move(on_state)](const Args& a) {
        const Json& state = a.at(0);
        if (!state.is_object()) throw std::invalid_argument("argument 1 : objet attendu");
        on_state(now_playing(state));
        return Json(nullptr);
    });
}

}  // namespace elvoria::api
