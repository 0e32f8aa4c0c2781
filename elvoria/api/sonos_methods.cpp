// The sonos_* methods: discovery, grouping, volumes and tone, queues and transport, and
// the active speaker that shutdown stops when it still plays this launch's queue.
#include <cmath>
#include <mutex>

#include "elvoria/api/active_device.hpp"
#include "elvoria/api/api.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/sonos/sonos.hpp"

namespace elvoria::api {
namespace {

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::vector<std::string> uids_of(const Json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& u : v)
            if (u.is_string()) out.push_back(u.get<std::string>());
    return out;
}

// The separator is added only once something has been written, so "Salon" and "Cuisine" give
// "Salon, Cuisine" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Without a manager no sonos_* method is registered. The library may be absent: sonos_play then
// finds no tracks and answers with its error. The active speaker is shared by sonos_play,
// sonos_release and the shutdown hook.
void Api::attach_sonos(std::shared_ptr<sonos::SonosManager> manager) {
    if (!manager) return;
    auto active = std::make_shared<ActiveDevice>();
    library::Library* lib = services_.library;

    expose("sonos_discover", [manager](const Args&) {
        return Json{{"zones", manager->discover(4)}};
    });
    expose("sonos_players", [manager](const Args&) {
        return Json{{"players", manager->players()}};
    });
    expose("sonos_set_group", [manager](const Args& a) {
        return Json{{"zones", manager->set_group(a.text(0), uids_of(a.get(1, Json::array())))}};
    });
    expose("sonos_volumes",
           [manager](const Args& a) { return manager->member_volumes(a.text(0)); });
    expose("sonos_set_member_volume", [manager](const Args& a) {
        manager->set_member_volume(a.text(0), a.integer(1));
        return Json::object();
    });
    expose("sonos_eq", [manager](const Args& a) {
        return Json{{"members", manager->member_eq(a.text(0))}};
    });
    expose("sonos_set_eq", [manager](const Args& a) {
        manager->set_member_eq(a.text(0), a.text(1), a.get(2, nullptr));
        return Json::object();
    });

    expose("sonos_play", [manager, active, lib](const Args& a) {
        const std::string uid = a.text(0);
        std::vector<Json> tracks;
        const Json ids = a.get(1, Json::array());
        if (lib && ids.is_array())
            for (const auto& id : ids)
                if (auto n = to_integer(id))
                    if (auto t = lib->track(*n)) tracks.push_back(lib->best_version(*t));
        if (tracks.empty()) return Json{{"error", tr("Aucun titre à lire")}};
        long long index = a.integer(2, 0);
        double position = to_number(a.get(3, nullptr)).value_or(0);
        // NaN or an infinity starts from the beginning instead of reaching the speaker.
        if (!std::isfinite(position)) position = 0;
        Json repeat = a.get(4, "off");
        // Whole seconds for the log line only: 83.7 is logged as 83 while play() receives the full
        // value. The bound matters because converting a double too large for a long long is
        // undefined, and 9.0e18 lies just under that type's limit of about 9.22e18.
        long long whole = position > 0 && position < 9.0e18 ? static_cast<long long>(position) : 0;
        debuglog::log.info("Sonos {} : {} titre(s), départ au n°{} à {} s", uid, tracks.size(),
                           index, whole);
        // Returns the speakers whose mute was lifted to play; they are logged and passed to the
        // page. A repeat argument that is not text counts as "off".
        auto unmuted = manager->play(uid, tracks, index, position,
                                     repeat.is_string() ? repeat.get<std::string>() : "off");
        if (!unmuted.empty()) debuglog::log.info("Sonos : sourdine levée sur {}", joined(unmuted));
        // Reached only if play() did not throw, so a failed start leaves the previously active
        // speaker recorded.
        active->set(uid);
        return Json{{"unmuted", unmuted}};
    });

    expose("sonos_command", [manager](const Args& a) {
        manager->command(a.text(0), text_of(a.get(1, "")), a.get(2, nullptr));
        return Json::object();
    });
    expose("sonos_state", [manager](const Args& a) { return manager->state(a.text(0)); });
    expose("sonos_release", [active](const Args&) {
        // Only forgets the speaker, without sending a stop, unlike output_release. Shutdown then
        // finds nothing to stop and the music goes on.
        active->set(std::nullopt);
        return Json::object();
    });

    sonos_shutdown_ = [manager, active] {
        // Taking the uid first means an empty book ends here, without any network call.
        auto uid = active->take();
        if (!uid) return;
        try {
            // The speaker is asked first, because someone may have started something else on it
            // since. A state without "ours" counts as false, so the speaker is left playing.
            if (manager->state(*uid).value("ours", false)) manager->command(*uid, "stop");
        } catch (const std::exception&) {
            // Shutdown never fails; a speaker gone from the network needs no stop.
        }
    };
}

}  // namespace elvoria::api
