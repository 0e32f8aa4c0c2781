#include "elvoria/outputs/dlna/dlna_output.hpp"

#include <thread>

#include "elvoria/outputs/dlna/didl.hpp"
#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/outputs/dlna/soap.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::outputs::dlna {
namespace {

std::string joined_model(const RendererInfo& info) {
    if (info.manufacturer.empty()) return info.model;
    if (info.model.empty()) return info.manufacturer;
    return info.manufacturer + " " + info.model;
}

const SoapArgs INSTANCE{{"InstanceID", "0"}};

// InstanceID goes in front because UPnP expects arguments in the order the action declares them.
SoapArgs with_instance(SoapArgs more) {
    SoapArgs args = INSTANCE;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A reply without the field gives an empty string, which state() reports as "stopped".
std::string transport_state(const Service& avt) {
    return _soap(avt, "GetTransportInfo", INSTANCE).find("CurrentTransportState").value_or("");
}

}  // namespace

DlnaOutput::DlnaOutput(const RendererInfo& info)
    : Output("dlna:" + info.udn, info.name, info.host, joined_model(info)),
      avt_(info.avt),
      rc_(info.rc) {}

void DlnaOutput::play(const Media& media) {
    {
        std::lock_guard lock(mutex_);
        seen_playing_ = false;
        user_stop_ = false;
        duration_ = media.duration;
        url_ = media.url.value_or("");
        last_position_ = media.position;
        last_playing_ = false;
        last_seen_ = std::chrono::steady_clock::now();
        ++stream_;
    }
    try {
        _soap(avt_, "Stop", INSTANCE);
    } catch (const std::exception&) {
        // A renderer with nothing loaded may refuse to stop.
    }
    _soap(avt_, "SetAVTransportURI",
          with_instance(
              {{"CurrentURI", media.url.value_or("")}, {"CurrentURIMetaData", didl(media)}}));
    // What the renderer says before it has opened our stream: the previous track's length.
    double before = -1;
    try {
        before = _seconds(_soap(avt_, "GetPositionInfo", INSTANCE).find("TrackDuration"));
    } catch (const std::exception&) {
    }
    {
        std::lock_guard lock(mutex_);
        stale_duration_ = before > 0 ? before : -1;
    }
    _soap(avt_, "Play", with_instance({{"Speed", "1"}}));
    if (media.position <= 1) return;
    // Renderers say "PLAYING" as soon as they accept the track, before their stream can
    // seek; a seek sent then is lost. They are ready once they know the track's length (a
    // length other than the previous track's) or have moved into it; one that never tells
    // is given `ready_wait` after "PLAYING".
    auto end = std::chrono::steady_clock::now() + start_wait;
    std::optional<std::chrono::steady_clock::time_point> playing_since;
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (!playing_since && transport_state(avt_) == "PLAYING")
                playing_since = std::chrono::steady_clock::now();
            if (playing_since) {
                SoapReply at = _soap(avt_, "GetPositionInfo", INSTANCE);
                const double length = _seconds(at.find("TrackDuration"));
                if ((length > 0 && length != before) || _seconds(at.find("RelTime")) > 0) break;
                if (std::chrono::steady_clock::now() - *playing_since >= ready_wait) break;
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(start_poll);
    }
    _soap(avt_, "Seek", with_instance({{"Unit", "REL_TIME"}, {"Target", _hms(media.position)}}));
}

void DlnaOutput::command(const std::string& cmd, const Json& value) {
    if (cmd == "pause") {
        _soap(avt_, "Pause", INSTANCE);
    } else if (cmd == "play") {
        _soap(avt_, "Play", with_instance({{"Speed", "1"}}));
    } else if (cmd == "stop") {
        {
            // Set before the request, so that a poll seeing "STOPPED" right after it does not
            // report a track that ended.
            std::lock_guard lock(mutex_);
            user_stop_ = true;
        }
        _soap(avt_, "Stop", INSTANCE);
    } else if (cmd == "seek") {
        _soap(avt_, "Seek",
              with_instance({{"Unit", "REL_TIME"}, {"Target", _hms(command_seconds(value))}}));
    } else if (cmd == "volume") {
        int volume = command_volume(value);
        // A renderer without RenderingControl ignores volume changes without an error.
        if (!rc_) return;
        _soap(*rc_, "SetVolume",
              with_instance({{"Channel", "Master"}, {"DesiredVolume", std::to_string(volume)}}));
    } else {
        unknown_command(cmd);
    }
}

Json DlnaOutput::state() {
    std::uint64_t stream;
    {
        std::lock_guard lock(mutex_);
        stream = stream_;
    }
    std::string transport = transport_state(avt_);
    SoapReply position = _soap(avt_, "GetPositionInfo", INSTANCE);
    Json volume = nullptr;
    if (rc_) try {
            auto v = _soap(*rc_, "GetVolume", with_instance({{"Channel", "Master"}}))
                         .find("CurrentVolume");
            auto n = util::parse_double(util::trim(v.value_or("0")));
            if (n && *n >= 0 && *n <= 100) volume = static_cast<int>(*n);
        } catch (const std::exception&) {
            volume = nullptr;
        }
    double duration = _seconds(position.find("TrackDuration"));
    double at = _seconds(position.find("RelTime"));
    // Renderers that cannot tell say nothing or "NOT_IMPLEMENTED": the track stays ours.
    std::string holding = position.find("TrackURI").value_or("");
    if (holding == "NOT_IMPLEMENTED") holding.clear();
    const bool stopped = transport == "STOPPED" || transport == "NO_MEDIA_PRESENT";
    const auto now = std::chrono::steady_clock::now();
    bool ended = false;
    bool taken = false;
    double ours = 0;
    {
        std::lock_guard lock(mutex_);
        ours = duration_;
        if (stream == stream_ && stale_duration_ > 0) {
            // Still the previous track's length: ours until the renderer knows better, which
            // it does once it says another or plays into our stream.
            if (duration != stale_duration_ || (transport == "PLAYING" && at > 0))
                stale_duration_ = -1;
            else if (duration_ > 0)
                duration = duration_;
        }
        if (duration == 0) duration = duration_;
        taken = !url_.empty() && !holding.empty() && holding != url_;
        if (stream == stream_ && !taken) {
            if (transport == "PLAYING") seen_playing_ = true;
            if (!stopped) {
                last_position_ = at;
                last_playing_ = transport == "PLAYING";
                last_seen_ = now;
            }
            // Where the stop came: the last position heard, plus the time played since.
            double reached = last_position_;
            if (last_playing_) reached += std::chrono::duration<double>(now - last_seen_).count();
            const bool at_end = duration <= 0 || reached >= duration - END_SLACK;
            ended = seen_playing_ && !user_stop_ && stopped && at_end;
        }
    }
    std::string state = transport == "PLAYING"           ? "playing"
                        : transport == "TRANSITIONING"   ? "loading"
                        : transport == "PAUSED_PLAYBACK" ? "paused"
                                                         : "stopped";
    if (taken)
        // Another controller's track: its position and length are not ours to show.
        return Json{{"state", "stopped"}, {"position", 0.0}, {"duration", ours},
                    {"volume", volume},   {"ended", false},  {"taken", true}};
    return Json{{"state", state},
                {"position", at},
                {"duration", duration},
                {"volume", volume},
                {"ended", ended}};
}

bool DlnaOutput::same_endpoint(const Output& found) const {
    const auto* other = dynamic_cast<const DlnaOutput*>(&found);
    if (!other || !Output::same_endpoint(found)) return false;
    auto control = [](const std::optional<Service>& s) { return s ? s->control : std::string(); };
    return avt_.control == other->avt_.control && control(rc_) == control(other->rc_);
}

MusicCastOutput::MusicCastOutput(const RendererInfo& info) : DlnaOutput(info), yxc(info.yxc) {}

void MusicCastOutput::play(const Media& media) {
    try {
        // Sent before the track is loaded; a failure here does not prevent the attempt to play.
        _http_get(yxc + "main/setPower?power=on", 3.0);
    } catch (const std::exception&) {
        // Already awake, or it will refuse the track and say so.
    }
    DlnaOutput::play(media);
}

}  // namespace elvoria::outputs::dlna
