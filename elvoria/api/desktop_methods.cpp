/*
 * Links the page with the desktop in both directions. The page reports its playback state through
 * media_state, where now_playing() turns loose JSON into a checked structure for the callback
 * given to attach_desktop(). Files opened from outside travel the other way: offer_files() queues
 * them under a mutex, and the page collects them as decorated tracks by calling opened_files.
 */
#include <cmath>
#include <stdexcept>

#include "elvoria/api/api.hpp"
#include "elvoria/api/decorate.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {

namespace {

std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return "";
    // The bytes are repaired before the cut, so the limit of 500 counts characters of valid text.
    return util::cut_chars(util::to_valid_utf8(it->get<std::string>()), 500);
}

double seconds_of(const Json& record, const char* key, double fallback = 0) {
    auto it = record.find(key);
    if (it == record.end()) return fallback;
    auto n = to_number(*it);
    // Negative, infinite and unreadable values all take the fallback, so a volume of -1 becomes
    // 1.0 and a position of -1 becomes 0.
    return n && std::isfinite(*n) && *n >= 0 ? *n : fallback;
}

// What the page reports, checked field by field: it reaches the desktop's bus.
window::NowPlaying now_playing(const Json& s) {
    window::NowPlaying now;
    const std::string status = text_of(s, "status");
    // Only the two exact names pass; whatever else the page sends counts as stopped.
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
    // An id of 0 stands for no track, whether it was missing or unreadable, and overrides a
    // reported "Playing".
    if (now.track_id == 0) now.status = "Stopped";
    now.position = seconds_of(s, "position");
    // Only the upper end needs a clamp, as seconds_of() has already turned down negative values.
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

void Api::attach_desktop(std::function<void(const window::NowPlaying&)> on_state) {
    expose("media_state", [on_state = std::move(on_state)](const Args& a) {
        const Json& state = a.at(0);
        if (!state.is_object()) throw std::invalid_argument("argument 1 : objet attendu");
        on_state(now_playing(state));
        return Json(nullptr);
    });
    // media_state works without these services, but opened_files needs all three, so it is
    // registered only when they exist.
    if (!services_.library || !services_.media || !services_.formats) return;
    expose("opened_files", [this](const Args&) {
        std::vector<std::filesystem::path> files;
        {
            std::lock_guard lock(opened_mutex_);
            // The swap takes the queue and leaves it empty, so a batch is handed out once, and the
            // lock is released before the slower library work.
            files.swap(opened_);
        }
        std::vector<std::filesystem::path> kept;
        for (const auto& f : files)
            if (services_.formats->kind_of(f)) kept.push_back(f);
        // Files of an unknown kind are only counted: five files with three playable give an
        // ignored count of 2.
        Json out{{"tracks", Json::array()}, {"ignored", files.size() - kept.size()}};
        if (kept.empty()) return out;
        const double sid_length = to_number(config_.get("sid_default_length")).value_or(180);
        out["tracks"] = Decorator(*services_.library, *services_.media)
                            .tracks(services_.library->file_tracks(kept, sid_length));
        return out;
    });
}

void Api::offer_files(std::vector<std::filesystem::path> files) {
    // The lock guards opened_ against an opened_files call that empties it at the same moment.
    std::lock_guard lock(opened_mutex_);
    opened_.insert(opened_.end(), std::make_move_iterator(files.begin()),
                   std::make_move_iterator(files.end()));
}

}  // namespace elvoria::api
