// outputs_discover and the output_* methods: one track at a time on a non-Sonos device,
// the media record built for that device, the newest play request for a device winning
// over its slower ones, and the active output that shutdown stops.
#include <cmath>
#include <map>
#include <mutex>

#include "elvoria/api/active_device.hpp"
#include "elvoria/api/api.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/server/audio_source.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/server/net.hpp"

namespace elvoria::api {
namespace {

// Null becomes an empty string and other non-string values their JSON text, so the number 5 is
// read as "5".
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::string field(const Json& track, const char* key) {
    auto it = track.find(key);
    return it != track.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The active output, and one play request counter per device: a newer output_play for
// the same device wins, while one for another device leaves it alone.
struct OutputBook : ActiveDevice {
    std::uint64_t next(const std::string& uid) {
        std::lock_guard lock(mutex);
        return ++requests[uid];
    }
    bool newest(const std::string& uid, std::uint64_t mine) {
        std::lock_guard lock(mutex);
        return requests[uid] == mine;
    }

  private:
    std::mutex mutex;
    std::map<std::string, std::uint64_t> requests;
};

constexpr const char* NOT_PLAYED = i18n::french("{name} n'a pas pu lire ce titre");
constexpr const char* REFUSED = i18n::french("{name} a refusé la commande");

// A device that does not answer is named, without the transport's own words or its URL;
// a failure its family worded for the listener passes as it is; any other one (a reply
// the device garbled, its error code) goes to the debug log and reads as `fallback`
// under the device's name.
template <class F>
auto reaching(const outputs::Output& device, const char* fallback, F&& f) {
    try {
        return f();
    } catch (const outputs::Unreachable&) {
        throw std::runtime_error(tr("Enceinte {name} injoignable", {{"name", device.name()}}));
    } catch (const outputs::Said&) {
        throw;
    } catch (const std::exception& e) {
        debuglog::log.warning("{} {} : {}", device.kind(), device.name(), e.what());
        throw std::runtime_error(tr(fallback, {{"name", device.name()}}));
    }
}

}  // namespace

void Api::attach_outputs(std::shared_ptr<outputs::Outputs> registry, OutputLinks links) {
    if (!registry || !services_.library || !services_.media) return;
    library::Library* lib = services_.library;
    server::MediaServer* media = services_.media;
    auto book = std::make_shared<OutputBook>();
    if (!links.warm) links.warm = [media](const Json& track) { media->warm(track, true); };
    if (!links.towards) links.towards = server::local_ip_towards;

    expose("outputs_discover", [registry](const Args&) {
        Json devices = registry->discover(4.0);
        Json errors = Json::object();
        for (const auto& [family, message] : registry->errors()) errors[family] = message;
        return Json{{"devices", devices}, {"errors", errors}};
    });

    expose("output_play", [registry, lib, media, book, links](const Args& a) {
        const std::string uid = a.text(0);
        std::optional<Json> found;
        if (auto id = to_integer(a.get(1, nullptr))) found = lib->track(*id);
        if (!found) return Json{{"error", tr("Aucun titre à lire")}};
        const std::uint64_t mine = book->next(uid);
        auto device = registry->get(uid);
        const Json track = lib->best_version(*found);
        double position = to_number(a.get(2, nullptr)).value_or(0);
        if (!std::isfinite(position)) position = 0;

        const bool airplay = device->kind() == "airplay";
        const std::string pc = links.towards(device->host);
        outputs::Media m;
        m.title = field(track, "title");
        m.artist = field(track, "artist");
        m.album = field(track, "album");
        if (auto d = track.find("duration"); d != track.end() && d->is_number())
            m.duration = d->get<double>();
        m.position = position;
        if (auto key = field(track, "album_key"); !key.empty())
            if (auto album = lib->album_id_for_key(key)) m.cover = media->cover_url(*album, pc);
        // The program itself fetches the decoded audio it streams to AirPlay.
        const std::string audio_host = airplay ? "127.0.0.1" : pc;
        m.url_at = [media, track, audio_host](double seconds) {
            return media->pcm_url(track, seconds, audio_host);
        };
        if (!airplay) {
            links.warm(track);
            m.url = media->compat_url(track, pc).value_or(media->track_url(track, pc));
            const std::string& url = *m.url;
            std::string ext = url.size() >= 5 && url.compare(url.size() - 5, 5, ".flac") == 0
                                  ? ".flac"
                                  : server::served_extension(track);
            auto mime = server::MIME_TYPES.find(ext);
            m.mime = mime == server::MIME_TYPES.end() ? "audio/mpeg" : mime->second;
        }
        // The page knows a newer start of its own is under way; this one says it gave way.
        if (!book->newest(uid, mine)) return Json{{"overtaken", true}};
        reaching(*device, NOT_PLAYED, [&] { device->play(m); });
        book->set(uid);
        return Json::object();
    });

    expose("output_command", [registry](const Args& a) {
        auto device = registry->get(a.text(0));
        reaching(*device, REFUSED,
                 [&] { device->command(text_of(a.get(1, "")), a.get(2, nullptr)); });
        return Json::object();
    });
    expose("output_state", [registry](const Args& a) {
        auto device = registry->get(a.text(0));
        return reaching(*device, REFUSED, [&] { return device->state(); });
    });
    expose("output_players", [registry](const Args& a) {
        auto device = registry->get(a.text(0));
        return Json{{"players", reaching(*device, REFUSED, [&] { return device->players(); })}};
    });
    expose("output_set_group", [registry](const Args& a) {
        std::vector<std::string> members;
        Json list = a.get(1, Json::array());
        if (list.is_array())
            for (const auto& u : list)
                if (u.is_string()) members.push_back(u.get<std::string>());
        auto device = registry->get(a.text(0));
        return Json{{"devices", reaching(*device, REFUSED,
                                         [&] { return registry->set_group(a.text(0), members); })}};
    });
    expose("output_volumes", [registry](const Args& a) {
        auto device = registry->get(a.text(0));
        return reaching(*device, REFUSED, [&] { return device->volumes(); });
    });
    expose("output_set_member_volume", [registry](const Args& a) {
        auto device = registry->get(a.text(0));
        const std::string member = a.text(1);
        const int volume = static_cast<int>(a.integer(2));
        reaching(*device, REFUSED, [&] { device->set_member_volume(member, volume); });
        return Json::object();
    });
    expose("output_release", [registry, book](const Args& a) {
        const std::string uid = a.get(0, nullptr).is_string() ? a.text(0) : "";
        if (!uid.empty()) {
            std::shared_ptr<outputs::Output> device;
            try {
                device = registry->get(uid);
            } catch (const std::exception&) {
                // Gone since: nothing left to stop.
            }
            if (device) reaching(*device, REFUSED, [&] { device->command("stop", nullptr); });
        }
        book->set(std::nullopt);
        return Json::object();
    });

    outputs_shutdown_ = [registry, book] {
        if (auto uid = book->take()) try {
                registry->get(*uid)->command("stop", nullptr);
            } catch (const std::exception&) {
                // Shutdown never fails; a device gone from the network needs no stop.
            }
        try {
            registry->shutdown();
        } catch (const std::exception&) {
        }
    };
}

}  // namespace elvoria::api
