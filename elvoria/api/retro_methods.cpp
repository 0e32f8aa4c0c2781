// The settings screen's converter and cache methods, and preparing tracks to play.
#include "elvoria/api/retro_methods.hpp"

#include <cmath>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"

namespace elvoria::api {

// With the default rounding mode, 1572864 bytes (1.5 MB) gives 2 and 2621440 bytes (2.5 MB) also
// gives 2.
long long cache_mb(std::uint64_t bytes) {
    return static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / 1048576.0));
}

void Api::attach_retro(std::shared_ptr<RetroLinks> links) {
    // Shared by the three cache methods so that they answer in the same shape. Without a renderer
    // both usages are zero.
    auto info = [this, links] {
        Json usage = links->renderer ? links->renderer->usage() : Json{{"legacy", 0}, {"hd", 0}};
        Json sizes = Json::array();
        for (int s : CACHE_SIZES) sizes.push_back(s);
        return Json{{"legacy_mb", cache_mb(usage["legacy"].get<std::uint64_t>())},
                    {"hd_mb", cache_mb(usage["hd"].get<std::uint64_t>())},
                    {"limit_mb", config_.get_int("legacy_cache_mb", 1024)},
                    {"sizes", sizes}};
    };

    expose("tools", [links](const Args&) {
        if (!links->tools) return Json::object();
        // The last argument is true here, while the start-up data passes false so as not to wait
        // for the emulator's first probe.
        return retro::tools_status(*links->tools, links->uade, true);
    });

    expose("cache_info", [info](const Args&) { return info(); });

    expose("set_legacy_cache", [this, links, info](const Args& a) {
        const Json v = a.get(0, nullptr);
        bool known = false;
        // Only a JSON integer can match a listed size: "1024" as text or 1024.0 leaves known false
        // and is refused before anything is stored.
        if (v.is_number_integer())
            for (int s : CACHE_SIZES) known = known || v.get<long long>() == s;
        if (!known) throw std::runtime_error(tr("Réglage inconnu"));
        config_.set("legacy_cache_mb", v.get<int>());
        // Trimmed after the new limit is stored and before info() measures, so the answer shows
        // the usage that remains.
        if (links->renderer) links->renderer->trim();
        return info();
    });

    expose("clear_legacy_cache", [links, info](const Args&) {
        // Cleared before info() runs, so the sizes returned are those after the removal.
        int removed = links->renderer ? links->renderer->clear_legacy() : 0;
        Json out = info();
        out["removed"] = removed;
        return out;
    });

    expose("prepare", [links](const Args& a) {
        const Json ids = a.get(0, Json::array());
        std::vector<Json> tracks;
        if (ids.is_array() && links->track)
            for (const auto& id : ids)
                if (id.is_number_integer())
                    if (auto t = links->track(id.get<std::int64_t>()))
                        tracks.push_back(std::move(*t));
        // Beyond skipping useless work, this guarantees a first track for front() and begin() + 1
        // below. With ids 5, 6 and 7 where 6 is unknown, 5 is warmed and 7 is queued; a single
        // track leaves an empty queue.
        if (tracks.empty() || !links->renderer) return Json::object();
        try {
            if (links->warm) links->warm(tracks.front());
        } catch (const std::exception&) {
            // The player's own request reports the failure; the rest still gets queued.
        }
        links->renderer->prefetch(std::vector<Json>(tracks.begin() + 1, tracks.end()));
        return Json::object();
    });
}

}  // namespace elvoria::api
