#pragma once
// SonosManager: discovered rooms and group coordinators, regrouping, per-room volume and
// tone, queues written from track records, transport commands and the playback state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "elvoria/sonos/speaker.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::server {
class MediaServer;
}

namespace elvoria::sonos {

extern const std::map<std::string, std::string> TRANSPORT_STATES;
extern const std::map<std::string, std::string> REPEAT_MODES;
extern const std::vector<std::string> TRANSITION_ERRORS;
inline constexpr int PREFETCH_AHEAD = 29;

// Runs `action`, trying again while the speaker answers a transition error. Returns false
// when it gave up with `ignore` set; otherwise throws the busy message once exhausted.
bool _retry(const std::function<void()>& action, int attempts = 10,
            std::chrono::milliseconds delay = std::chrono::milliseconds(500), bool ignore = false);
std::string _timestamp(double seconds);
double _seconds(const std::string& text);
void _seek(Speaker& zone, double seconds);
void _wait_until_loaded(Speaker& zone, double timeout = 15.0);

struct ManagerLinks {
    // The library's album id for an album key (cover addresses of queue items).
    std::function<std::optional<std::int64_t>(const std::string& key)> album_id_for_key;
    // The renderer's background conversions, compatible versions included.
    std::function<void(const std::vector<Json>& tracks)> prefetch;
    // The PC's address as the speaker sees it.
    std::function<std::string(const std::string& ip)> towards;
    Limits limits;
};

class SonosManager {
  public:
    explicit SonosManager(server::MediaServer& media, ManagerLinks links = {});

    Json discover(double timeout = 4);
    Json players();
    Json member_volumes(const std::string& coordinator_uid);
    Json member_eq(const std::string& coordinator_uid);
    void set_member_eq(const std::string& member_uid, const std::string& setting,
                       const Json& value);
    void set_member_volume(const std::string& member_uid, long long volume);
    Json set_group(const std::string& coordinator_uid, const std::vector<std::string>& member_uids);
    std::vector<std::string> play(const std::string& uid, const std::vector<Json>& tracks,
                                  long long index, double position = 0,
                                  const std::string& repeat = "off");
    void play_live(const std::string& uid, int port, const std::string& path,
                   const std::string& title);
    void command(const std::string& uid, const std::string& cmd, const Json& value = nullptr);
    Json state(const std::string& uid);
    // The zone records of the last group computation: a discovery, a regrouping, or the
    // refresh made when a room named by the page was no coordinator.
    Json zones();

    // The queue item of one track (exposed for tests of the metadata).
    DidlItem queue_item(const Json& track, const std::string& host) const;

  private:
    Json compute_groups();
    SpeakerPtr coordinator(const std::string& uid);
    // The zone's group as its coordinator reads it, with the rooms that answered as they
    // answered.
    Group group_of(Speaker& zone);
    SpeakerPtr member(const std::string& uid);
    std::vector<SpeakerPtr> visible_members(Speaker& zone, bool coordinator_first);
    std::vector<std::string> unmute(Speaker& zone);

    server::MediaServer& media_;
    ManagerLinks links_;

    std::mutex mutex_;
    std::vector<SpeakerPtr> speakers_;  // discovery order
    std::map<std::string, SpeakerPtr> coordinators_;
    Json zones_ = Json::array();
    long long group_reads_ = 0;    // computations started
    long long groups_stored_ = 0;  // the latest one whose result is kept
    long long sequence_ = 0;
    std::mutex play_mutex_;
};

}  // namespace elvoria::sonos
