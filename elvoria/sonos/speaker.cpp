/*
 * Turns each reading and setting of a room into one SOAP request built from a control path, a
 * service name, an action and its arguments. The handle holds only identity, address and limits,
 * so values such as volume are fetched afresh on every call. Requests pass through call(), most of
 * them by way of av() or rendering(), which add the instance argument. Playing from the queue
 * needs an order: the queue becomes the transport's source, a track is selected, then playback
 * starts. Discovery works in two parallel rounds, descriptions first and then topologies.
 */
#include "elvoria/sonos/speaker.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <set>

#include "elvoria/core/i18n.hpp"
#include "elvoria/sonos/errors.hpp"
#include "elvoria/sonos/ssdp.hpp"

namespace elvoria::sonos {
namespace {

// Each path goes with the service name below it and call() takes them together: the path is where
// the request is sent, the name says which service's action it invokes.
constexpr const char* AV_PATH = "/MediaRenderer/AVTransport/Control";
constexpr const char* AV = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* RC_PATH = "/MediaRenderer/RenderingControl/Control";
constexpr const char* RC = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* GRC_PATH = "/MediaRenderer/GroupRenderingControl/Control";
constexpr const char* GRC = "urn:schemas-upnp-org:service:GroupRenderingControl:1";
constexpr const char* ZGT_PATH = "/ZoneGroupTopology/Control";
constexpr const char* ZGT = "urn:schemas-upnp-org:service:ZoneGroupTopology:1";

}  // namespace

Speaker::Speaker(std::string uid, std::string name, std::string ip, int port, bool visible,
                 Limits limits)
    : uid_(std::move(uid)),
      name_(std::move(name)),
      ip_(std::move(ip)),
      port_(port),
      visible_(visible),
      limits_(limits) {}

SoapValues Speaker::call(const char* path, const char* service, const std::string& action,
                         SoapArgs args) {
    // A group member whose address could not be read from the topology still gets a handle, with
    // an empty address. It can be listed and named, and fails here on its first request.
    if (ip_.empty())
        throw NetworkError(tr("Adresse inconnue pour l'enceinte {name}", {{"name", name_}}));
    return soap_call(ip_, port_, path, service, action, args, limits_, who());
}

SoapValues Speaker::av(const std::string& action, SoapArgs args) {
    // UPnP expects arguments in their declared order, and InstanceID comes first in these actions.
    // The arguments were taken by value, so the insertion does not touch the caller's list.
    args.insert(args.begin(), {"InstanceID", "0"});
    return call(AV_PATH, AV, action, std::move(args));
}

SoapValues Speaker::rendering(const std::string& action, SoapArgs args) {
    args.insert(args.begin(), {"InstanceID", "0"});
    return call(RC_PATH, RC, action, std::move(args));
}

// A missing key, an empty text and a number followed by anything else all end in the same
// exception, so no made-up value reaches the caller. "-3" reads as -3, while "25 " is rejected
// because parsing stops before the end.
int Speaker::read_int(const SoapValues& values, const std::string& key) {
    auto it = values.find(key);
    int v = 0;
    if (it != values.end()) {
        const std::string& s = it->second;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) return v;
    }
    throw NetworkError(tr("Réponse illisible de l'enceinte {name}", {{"name", who()}}));
}

int Speaker::volume() {
    return read_int(rendering("GetVolume", {{"Channel", "Master"}}), "CurrentVolume");
}
// The number is sent as given; there is no clamping at this level.
void Speaker::set_volume(int volume) {
    rendering("SetVolume", {{"Channel", "Master"}, {"DesiredVolume", std::to_string(volume)}});
}
bool Speaker::mute() {
    return read_int(rendering("GetMute", {{"Channel", "Master"}}), "CurrentMute") != 0;
}
void Speaker::set_mute(bool mute) {
    rendering("SetMute", {{"Channel", "Master"}, {"DesiredMute", mute ? "1" : "0"}});
}
// Bass and treble are requested without the Channel argument that volume, mute and loudness carry.
int Speaker::bass() {
    return read_int(rendering("GetBass"), "CurrentBass");
}
void Speaker::set_bass(int value) {
    rendering("SetBass", {{"DesiredBass", std::to_string(value)}});
}
int Speaker::treble() {
    return read_int(rendering("GetTreble"), "CurrentTreble");
}
void Speaker::set_treble(int value) {
    rendering("SetTreble", {{"DesiredTreble", std::to_string(value)}});
}
bool Speaker::loudness() {
    return read_int(rendering("GetLoudness", {{"Channel", "Master"}}), "CurrentLoudness") != 0;
}
void Speaker::set_loudness(bool on) {
    rendering("SetLoudness", {{"Channel", "Master"}, {"DesiredLoudness", on ? "1" : "0"}});
}

std::vector<TopologyGroup> Speaker::topology() {
    auto values = call(ZGT_PATH, ZGT, "GetZoneGroupState", {});
    auto it = values.find("ZoneGroupState");
    // A reply without the key and a text that cannot be parsed both become nullopt and throw
    // below. A readable topology with no groups is returned as an empty list.
    auto groups = it == values.end() ? std::nullopt : parse_topology(it->second);
    if (!groups)
        throw NetworkError(tr("Réponse illisible de l'enceinte {name}", {{"name", who()}}));
    return *groups;
}

// Looks through the whole topology for the group that lists this uid and builds new handles for
// its members. Throws when no group lists it, or when that group's coordinator is not among its
// members.
Group Speaker::group() {
    for (const auto& g : topology()) {
        auto self = std::find_if(g.members.begin(), g.members.end(),
                                 [&](const TopologyMember& m) { return m.uid == uid_; });
        if (self == g.members.end()) continue;
        Group out;
        int visible_others = 0;
        for (const auto& m : g.members) {
            // This room keeps the address and port that just answered; only its name and
            // visibility come from the topology. Other members have nothing but the topology to go
            // by.
            SpeakerPtr handle =
                m.uid == uid_
                    ? std::make_shared<Speaker>(uid_, m.name.empty() ? name_ : m.name, ip_, port_,
                                                m.visible, limits_)
                    : std::make_shared<Speaker>(m.uid, m.name, m.ip, m.port, m.visible, limits_);
            // The coordinator is left out of the count, and so are invisible members. Kitchen as
            // coordinator with two visible rooms and one invisible gives 2, hence "Kitchen + 2";
            // alone it is just "Kitchen".
            if (m.uid == g.coordinator)
                out.coordinator = handle;
            else if (m.visible)
                ++visible_others;
            // The coordinator was copied above, so it and its entry in members share one handle.
            out.members.push_back(std::move(handle));
        }
        if (!out.coordinator) break;
        out.label = out.coordinator->name();
        if (visible_others > 0) out.label += " + " + std::to_string(visible_others);
        return out;
    }
    throw NetworkError(tr("Groupe illisible pour l'enceinte {name}", {{"name", who()}}));
}

int Speaker::group_volume() {
    // Group volume lives in a service of its own, which neither av() nor rendering() addresses, so
    // InstanceID is written out here.
    return read_int(call(GRC_PATH, GRC, "GetGroupVolume", {{"InstanceID", "0"}}), "CurrentVolume");
}
void Speaker::set_group_volume(int volume) {
    call(GRC_PATH, GRC, "SetGroupVolume",
         {{"InstanceID", "0"}, {"DesiredVolume", std::to_string(volume)}});
}

// A room joins by taking the coordinator as its transport source, so this is called on the room
// that moves, not on the coordinator.
void Speaker::join(const std::string& coordinator_uid) {
    av("SetAVTransportURI",
       {{"CurrentURI", "x-rincon:" + coordinator_uid}, {"CurrentURIMetaData", ""}});
}
void Speaker::leave() {
    av("BecomeCoordinatorOfStandaloneGroup");
}

void Speaker::clear_queue() {
    av("RemoveAllTracksFromQueue");
}

// Sends the items in order, in slices of QUEUE_BATCH: 40 items go out as 16, 16 and 8, and an
// empty list sends nothing. If a later request throws, the slices already accepted stay in the
// queue.
void Speaker::add_to_queue(const std::vector<DidlItem>& items) {
    for (std::size_t start = 0; start < items.size(); start += QUEUE_BATCH) {
        std::size_t end = std::min(items.size(), start + QUEUE_BATCH);
        std::string uris, metadata;
        for (std::size_t i = start; i < end; ++i) {
            // Addresses and metadata are two parallel lists separated by spaces, so both must grow
            // together for entry n of one to describe entry n of the other.
            if (i > start) {
                uris += ' ';
                metadata += ' ';
            }
            const std::string& uri =
                items[i].resources.empty() ? std::string() : items[i].resources.front().uri;
            uris += uri;
            // Each item becomes a complete DIDL-Lite document of its own, not one document for the
            // whole slice.
            metadata += didl_lite({items[i]});
        }
        av("AddMultipleURIsToQueue", {{"UpdateID", "0"},
                                      {"NumberOfURIs", std::to_string(end - start)},
                                      {"EnqueuedURIs", uris},
                                      {"EnqueuedURIsMetaData", metadata},
                                      {"ContainerURI", ""},
                                      {"ContainerMetaData", ""},
                                      {"DesiredFirstTrackNumberEnqueued", "0"},
                                      {"EnqueueAsNext", "0"}});
    }
}

void Speaker::set_play_mode(const std::string& mode) {
    av("SetPlayMode", {{"NewPlayMode", mode}});
}

void Speaker::use_queue() {
    av("SetAVTransportURI",
       {{"CurrentURI", "x-rincon-queue:" + uid_ + "#0"}, {"CurrentURIMetaData", ""}});
}

void Speaker::play_from_queue(int index) {
    // The group may be on the line-in or a radio: point it back at its own queue first.
    use_queue();
    play_queue_item(index);
}

void Speaker::play_queue_item(int index) {
    // Queue tracks count from 1 on the speaker, so index 0 is sent as "1".
    av("Seek", {{"Unit", "TRACK_NR"}, {"Target", std::to_string(index + 1)}});
    play();
}

void Speaker::play() {
    av("Play", {{"Speed", "1"}});
}
void Speaker::pause() {
    av("Pause");
}
void Speaker::stop() {
    av("Stop");
}
void Speaker::next() {
    av("Next");
}
void Speaker::previous() {
    av("Previous");
}
void Speaker::seek(const std::string& target) {
    // REL_TIME moves within the current track, for instance to "0:01:30", whereas TRACK_NR above
    // selects a queue entry.
    av("Seek", {{"Unit", "REL_TIME"}, {"Target", target}});
}

std::string Speaker::transport_state() {
    auto values = av("GetTransportInfo");
    auto it = values.find("CurrentTransportState");
    // A reply without the state gives an empty string rather than an exception, unlike the numeric
    // readings.
    return it == values.end() ? std::string() : it->second;
}

TrackInfo Speaker::track_info() {
    auto values = av("GetPositionInfo");
    TrackInfo info;
    // Indexing yields an empty string for a key the reply lacks, so absent fields stay empty
    // instead of failing the whole reading.
    info.playlist_position = values["Track"];
    info.position = values["RelTime"];
    info.duration = values["TrackDuration"];
    info.uri = values["TrackURI"];
    auto items = parse_didl(values["TrackMetaData"]);
    if (!items.empty()) info.title = items.front().title;
    return info;
}

void Speaker::play_radio(const std::string& uri, const std::string& title) {
    // This replaces the queue as the transport's source; use_queue() must run before queue items
    // can play again.
    av("SetAVTransportURI", {{"CurrentURI", uri}, {"CurrentURIMetaData", radio_didl(title)}});
    play();
}

SpeakerPtr speaker_at(const std::string& ip, int port, const Limits& limits) {
    Limits l = limits;
    // The larger reply limit applies to this one download. The handle is built with the caller's
    // own limits.
    l.max_bytes = MAX_REPLY;
    HttpReply reply = http_request(
        "http://" + ip + ":" + std::to_string(port) + "/xml/device_description.xml", ip, l);
    auto d = reply.status == 200 ? parse_description(reply.body) : std::nullopt;
    if (!d) throw NetworkError(tr("Description illisible de l'enceinte {name}", {{"name", ip}}));
    // The description gives no visibility, so the room counts as visible until discover() reads
    // its topology.
    return std::make_shared<Speaker>(d->uid, d->room_name, ip, port, true, limits);
}

std::vector<SpeakerPtr> discover(std::chrono::milliseconds timeout, const Limits& limits) {
    auto replies = ssdp_search(timeout);
    std::vector<std::future<SpeakerPtr>> pending;
    for (const auto& r : replies)
        pending.push_back(std::async(std::launch::async, [r, limits]() -> SpeakerPtr {
            try {
                return speaker_at(r.ip, r.port, limits);
            } catch (const std::exception&) {
                return nullptr;  // a device that cannot describe itself is not offered
            }
        }));
    std::vector<SpeakerPtr> speakers;
    std::set<std::string> uids;
    // Results are taken in the order of the search replies, so when two replies lead to the same
    // uid the first one stays.
    for (auto& f : pending)
        if (auto s = f.get(); s && uids.insert(s->uid()).second) speakers.push_back(std::move(s));

    // Visibility and the name come from each room's own topology: any device may answer a
    // search, and its topology could give another room's uid any name and address.
    std::vector<std::future<SpeakerPtr>> named;
    for (const auto& s : speakers)
        named.push_back(std::async(std::launch::async, [s, limits]() -> SpeakerPtr {
            std::vector<TopologyGroup> groups;
            try {
                groups = s->topology();
            } catch (const std::exception&) {
                return s;  // its description is all it says of itself
            }
            for (const auto& g : groups)
                for (const auto& m : g.members)
                    if (m.uid == s->uid()) {
                        // A room hidden by its own topology becomes null and is dropped when the
                        // results are gathered.
                        if (!m.visible) return nullptr;
                        return std::make_shared<Speaker>(s->uid(),
                                                         m.name.empty() ? s->name() : m.name,
                                                         s->ip(), s->port(), true, limits);
                    }
            // The topology was readable but does not list this uid, so the name from the
            // description stands.
            return s;
        }));
    std::vector<SpeakerPtr> out;
    for (auto& f : named)
        if (auto s = f.get()) out.push_back(std::move(s));
    return out;
}

}  // namespace elvoria::sonos
