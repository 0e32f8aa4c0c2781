// youtube_open and youtube_set_output: the YouTube window and where its sound goes.
#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/youtube/youtube.hpp"

namespace elvoria::api {
namespace {

// A speaker uid that is not text counts as none: the sound stays on the PC.
std::string uid_of(const Args& a) {
    Json v = a.get(0, nullptr);
    return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

void Api::attach_youtube(std::shared_ptr<youtube::YouTube> controller) {
    std::lock_guard lock(youtube_mutex_);
    youtube_ = std::move(controller);
}

std::shared_ptr<youtube::YouTube> Api::youtube() const {
    std::lock_guard lock(youtube_mutex_);
    return youtube_;
}

void Api::expose_youtube() {
    expose("youtube_open", [this](const Args& a) {
        if (!config_.get_bool("elite", false))
            throw std::runtime_error(tr("Le mode elite n'est pas activé."));
        auto yt = youtube();
        if (!yt) throw std::runtime_error(tr("YouTube n'est pas disponible."));
        yt->open(uid_of(a));
        return Json::object();
    });
    expose("youtube_set_output", [this](const Args& a) {
        if (auto yt = youtube()) yt->set_output(uid_of(a));
        return Json::object();
    });
}

void Api::stop_youtube_video() {
    if (auto yt = youtube()) yt->video_stopped();
}

void Api::shutdown_youtube() {
    try {
        if (auto yt = youtube()) yt->shutdown();
    } catch (...) {
        // Shutdown never fails.
    }
}

}  // namespace elvoria::api
