// The cover switches, the retry of covers not found, the cover progress in the status
// poll, and the lyrics panel.
#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/covers/cover_service.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/lyrics.hpp"
#include "elvoria/server/media_server.hpp"

namespace elvoria::api {

void Api::expose_covers() {
    expose("set_online_covers", [this](const Args& a) {
        bool on = a.boolean(0);
        config_.set("online_covers", on);
        if (on && covers_) covers_->backfill();
        return Json::object();
    });
    expose("set_demo_covers", [this](const Args& a) {
        bool on = a.boolean(0);
        config_.set("demo_covers", on);
        if (on && covers_) covers_->backfill();
        return Json::object();
    });
    expose("rescan_covers", [this](const Args&) {
        if (!config_.get_bool("online_covers", true) && !config_.get_bool("demo_covers", false))
            throw std::invalid_argument(tr("Activez d'abord le téléchargement des pochettes"));
        if (covers_) covers_->rescan();
        return Json::object();
    });
    if (!services_.library) return;
    expose("lyrics", [this](const Args& a) {
        auto track = services_.library->track(a.integer(0));
        if (!track) return Json{{"found", false}};
        // A side-car is read from where the track itself may be served.
        return library::get_lyrics(
            *services_.library, *track, config_.get_bool("online_lyrics", true),
            services_.media ? services_.media->music_folders() : util::FolderReader{});
    });
}

void Api::attach_covers(std::shared_ptr<covers::CoverService> covers) {
    covers_ = std::move(covers);
    if (!covers_) return;
    // status has to be registered before this runs, otherwise there is nothing to wrap and the
    // poll carries no cover progress.
    auto it = table_.find("status");
    if (it == table_.end()) return;
    // The status poll gains the cover progress without its own code knowing covers.
    Handler inner = it->second.handler;
    // inner is a copy because this assignment replaces the stored handler; a reference to it would
    // make the new handler call itself.
    it->second.handler = [inner, this](const Args& a) {
        Json out = inner(a);
        if (out.is_object()) out["covers"] = covers_->progress();
        return out;
    };
}

}  // namespace elvoria::api
