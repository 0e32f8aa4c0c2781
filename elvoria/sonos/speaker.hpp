#pragma once
// One ZonePlayer as the program drives it: a handle holding its uid, room name and
// address; every reading and setting is one SOAP call to the device.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elvoria/sonos/http.hpp"
#include "elvoria/sonos/soap.hpp"
#include "elvoria/sonos/xml_parse.hpp"

namespace elvoria::sonos {

inline constexpr int QUEUE_BATCH = 16;

class Speaker;
using SpeakerPtr = std::shared_ptr<Speaker>;

struct Group {
    SpeakerPtr coordinator;
    std::vector<SpeakerPtr> members;  // visible and invisible rooms
    std::string label;                // "Kitchen", "Kitchen + 2"
};

struct TrackInfo {
    std::string playlist_position;  // 1-based, as text
    std::string position;           // h:mm:ss or NOT_IMPLEMENTED
    std::string duration;
    std::string uri;
    std::string title;
};

class Speaker {
  public:
    Speaker(std::string uid, std::string name, std::string ip, int port = 1400, bool visible = true,
            Limits limits = {});

    const std::string& uid() const { return uid_; }
    const std::string& name() const { return name_; }
    const std::string& ip() const { return ip_; }
    int port() const { return port_; }
    bool visible() const { return visible_; }
    const Limits& limits() const { return limits_; }

    int volume();
    void set_volume(int volume);
    bool mute();
    void set_mute(bool mute);
    int bass();
    void set_bass(int value);
    int treble();
    void set_treble(int value);
    bool loudness();
    void set_loudness(bool on);

    std::vector<TopologyGroup> topology();
    // This room's group with handles for its members (invisible ones flagged).
    Group group();
    int group_volume();
    void set_group_volume(int volume);

    void join(const std::string& coordinator_uid);
    void leave();

    void clear_queue();
    // At most QUEUE_BATCH items per request.
    void add_to_queue(const std::vector<DidlItem>& items);
    void set_play_mode(const std::string& mode);
    // Makes the queue the transport's source again (after a radio, the line-in, a group).
    void use_queue();
    // use_queue, then the 0-based item.
    void play_from_queue(int index);
    // The 0-based item of the queue that is already the source.
    void play_queue_item(int index);

    void play();
    void pause();
    void stop();
    void next();
    void previous();
    void seek(const std::string& target);

    std::string transport_state();
    TrackInfo track_info();
    void play_radio(const std::string& uri, const std::string& title);

  private:
    SoapValues call(const char* path, const char* service, const std::string& action,
                    SoapArgs args);
    SoapValues av(const std::string& action, SoapArgs args = {});
    SoapValues rendering(const std::string& action, SoapArgs args = {});
    int read_int(const SoapValues& values, const std::string& key);
    // How messages name this room: as the household calls it, else by its address.
    const std::string& who() const { return name_.empty() ? ip_ : name_; }

    std::string uid_, name_, ip_;
    int port_;
    bool visible_;
    Limits limits_;
};

// SSDP search, then one description and one topology per answering device, which gives
// that room's own visibility and name. Invisible rooms are left out; nothing found is empty.
std::vector<SpeakerPtr> discover(std::chrono::milliseconds timeout, const Limits& limits = {});

// The speaker behind `ip`, from its device description.
SpeakerPtr speaker_at(const std::string& ip, int port, const Limits& limits = {});

}  // namespace elvoria::sonos
