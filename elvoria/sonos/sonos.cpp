/*
 * Keeps the rooms found on the network and their groups, and drives playback, volume, tone and
 * grouping on them. discover fills speakers_, compute_groups asks each of those rooms for its
 * group and stores the result, and the playback methods find their target through coordinator(),
 * which reads the groups again when a uid is unknown. mutex_ guards the shared lists and counters
 * and is released before a room is called, while play_mutex_ is held across the calls that replace
 * a queue. Commands refused because a room is between two states go through _retry; several
 * optional reads swallow their errors instead.
 */
#include "elvoria/sonos/sonos.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/server/audio_source.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/server/net.hpp"
#include "elvoria/sonos/errors.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::sonos {
using namespace std::chrono_literals;

// A track being loaded counts as playing. A state missing from this table is reported as "stopped"
// by state().
const std::map<std::string, std::string> TRANSPORT_STATES = {{"PLAYING", "playing"},
                                                             {"TRANSITIONING", "playing"},
                                                             {"PAUSED_PLAYBACK", "paused"},
                                                             {"STOPPED", "stopped"}};
const std::map<std::string, std::string> REPEAT_MODES = {
    {"off", "NORMAL"}, {"all", "REPEAT_ALL"}, {"one", "REPEAT_ONE"}};
// _retry tries again on the codes listed here and lets any other code through at once.
const std::vector<std::string> TRANSITION_ERRORS = {"701"};
// What a grouped room answers when asked to do its coordinator's work.
constexpr const char* NOT_COORDINATOR = "800";

namespace {

std::string not_found() {
    return tr("Enceinte introuvable, relancez la recherche.");
}
std::string busy() {
    return tr("L'enceinte est occupée (chargement du titre), réessayez.");
}

bool is_transition(const UpnpError& e) {
    return std::find(TRANSITION_ERRORS.begin(), TRANSITION_ERRORS.end(), e.code()) !=
           TRANSITION_ERRORS.end();
}

// An unknown or empty word gives "NORMAL", which is how command() treats a value that is not text.
std::string repeat_mode(const std::string& repeat) {
    auto it = REPEAT_MODES.find(repeat);
    return it == REPEAT_MODES.end() ? "NORMAL" : it->second;
}

bool by_name(const SpeakerPtr& a, const SpeakerPtr& b) {
    return util::casefold(a->name()) < util::casefold(b->name());
}

// Drops the fraction, so 3.9 gives 3. NaN, infinities, negative values and anything from 9.0e18 up
// give 0, because converting a double outside the range of long long is undefined.
long long whole(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    return seconds >= 9.0e18 ? 0 : static_cast<long long>(seconds);
}

// Floats are truncated (2.9 gives 2), text must be a number from end to end once trimmed (" 12 "
// gives 12, "12a" gives nothing), and booleans count as 1 or 0. Null, arrays and objects give
// nothing.
std::optional<long long> integer_of(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        std::string s = util::trim(v.get<std::string>());
        long long n = 0;
        // from_chars stops quietly at the first character that is not a digit, so the end pointer
        // must be compared to refuse trailing text.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return n;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return std::nullopt;
}

long long require_integer(const Json& v) {
    auto n = integer_of(v);
    if (!n) throw std::runtime_error(tr("Valeur invalide : {value}", {{"value", v.dump()}}));
    return *n;
}

// Unlike require_integer, this refuses booleans and keeps the fraction.
double require_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        // stod throws on text without a number and on overflow; both fall through to the same
        // error as a value of the wrong type. The `used` check refuses trailing text such as
        // "12s".
        try {
            std::size_t used = 0;
            std::string s = v.get<std::string>();
            double d = std::stod(s, &used);
            if (used == s.size() && std::isfinite(d)) return d;
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error(tr("Valeur invalide : {value}", {{"value", v.dump()}}));
}

// Numbers are true unless zero; strings, arrays and objects are true unless empty. Null is false.
bool truth(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// The discovered rooms by uid, and the addresses that answered as them.
struct Answered {
    // If two entries share a uid, emplace keeps the first.
    std::map<std::string, SpeakerPtr> rooms;
    std::set<std::pair<std::string, int>> addresses;

    explicit Answered(const std::vector<SpeakerPtr>& speakers) {
        for (const auto& s : speakers) {
            rooms.emplace(s->uid(), s);
            addresses.emplace(s->ip(), s->port());
        }
    }
};

// Counts the visible members other than the coordinator: "Salon" with two of them becomes "Salon +
// 2". It needs a coordinator, and must run again whenever the members change, since the count is
// baked into the text.
void relabel(Group& g) {
    int others = 0;
    for (const auto& m : g.members)
        if (m->visible() && m->uid() != g.coordinator->uid()) ++others;
    g.label = g.coordinator->name();
    if (others > 0) g.label += " + " + std::to_string(others);
}

// A topology is believed only for rooms that answered themselves: a room that answered
// keeps its own name and address whatever another device's topology says of it, and an
// entry giving another uid the address of a room that answered is dropped. A group led
// by a uid that never answered is not believed at all.
std::optional<Group> vouched(const Group& g, const Answered& answered) {
    // Gives the handle to use for a topology entry, or null when the entry must be dropped. For a
    // room that answered, a new handle is made from its own data, and only the visibility is taken
    // from the topology.
    auto own = [&](const SpeakerPtr& m) -> SpeakerPtr {
        auto it = answered.rooms.find(m->uid());
        if (it == answered.rooms.end()) {
            if (answered.addresses.count({m->ip(), m->port()})) return nullptr;
            return m;  // a room that did not answer, known only from this topology
        }
        const Speaker& k = *it->second;
        return std::make_shared<Speaker>(k.uid(), k.name(), k.ip(), k.port(), m->visible(),
                                         k.limits());
    };
    // This test also guarantees that own() gives a handle for the coordinator below, because its
    // uid is then among the rooms.
    if (!g.coordinator || !answered.rooms.count(g.coordinator->uid())) return std::nullopt;
    Group out;
    out.coordinator = own(g.coordinator);
    for (const auto& m : g.members) {
        // The coordinator's entry among the members becomes the very same handle, so the group
        // does not hold two objects for one room.
        if (m->uid() == out.coordinator->uid()) {
            out.members.push_back(out.coordinator);
        } else if (auto handle = own(m)) {
            out.members.push_back(std::move(handle));
        }
    }
    relabel(out);
    return out;
}

}  // namespace

// Runs `action` until it succeeds, and at least once whatever `attempts` says. Only a transition
// refusal is retried; any other exception leaves at once. When the attempts run out, the result is
// false if `ignore` is set and a "busy" error otherwise. There is no sleep after the last attempt:
// 10 attempts 500 ms apart wait 4.5 s, plus the time of the calls. `action` must therefore be fit
// to run several times.
bool _retry(const std::function<void()>& action, int attempts, std::chrono::milliseconds delay,
            bool ignore) {
    for (int attempt = 1;; ++attempt) {
        try {
            action();
            return true;
        } catch (const UpnpError& e) {
            if (!is_transition(e)) throw;
            if (attempt >= attempts) {
                if (ignore) return false;
                throw std::runtime_error(busy());
            }
        }
        std::this_thread::sleep_for(delay);
    }
}

// 3725.8 gives "1:02:05". Hours are neither padded nor limited, and values that whole() turns into
// 0 give "0:00:00".
std::string _timestamp(double seconds) {
    long long s = whole(seconds);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Reads hours, minutes and seconds: "0:03:25" gives 205. Text that is not three plain numbers
// gives 0, so a device's placeholder word reads as zero rather than as an error. The last field
// runs to the end of the text, so a fourth part makes it fail too.
double _seconds(const std::string& text) {
    long long parts[3] = {0, 0, 0};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = i < 2 ? text.find(':', start) : text.size();
        if (end == std::string::npos) return 0;
        std::string_view field(text.data() + start, end - start);
        // Twelve digits at most keep the multiplication by 3600 below well within long long.
        if (field.empty() || field.size() > 12) return 0;
        auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), parts[i]);
        if (ec != std::errc() || p != field.data() + field.size()) return 0;
        start = end + 1;
    }
    return static_cast<double>(parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// A seek is a refinement of playback that already runs, so neither a room still busy after ten
// attempts nor a refusal with code 711 fails the caller; the track goes on from where it is. Other
// errors still leave.
void _seek(Speaker& zone, double seconds) {
    try {
        _retry([&] { zone.seek(_timestamp(seconds)); }, 10, 500ms, true);
    } catch (const UpnpError& e) {
        if (e.code() != "711") throw;
        debuglog::log.info("Sonos {} : saut à {} s refusé (711)", zone.name(), whole(seconds));
    }
}

// Polls until the room says it is playing or paused. TRANSITIONING keeps it waiting, and a failed
// read counts as not loaded yet. It returns the same way on time-out, so the caller cannot tell
// whether the track is ready. A zero or negative timeout returns without asking.
void _wait_until_loaded(Speaker& zone, double timeout) {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(std::max(0.0, timeout)));
    while (std::chrono::steady_clock::now() < end) {
        std::string state;
        try {
            state = zone.transport_state();
        } catch (const std::exception&) {
        }
        if (state == "PLAYING" || state == "PAUSED_PLAYBACK") return;
        std::this_thread::sleep_for(300ms);
    }
}

SonosManager::SonosManager(server::MediaServer& media, ManagerLinks links)
    : media_(media), links_(std::move(links)) {
    // Without a link of its own, the manager finds this machine's address towards a room with the
    // server's function; play and play_live call it without testing it.
    if (!links_.towards) links_.towards = server::local_ip_towards;
}

Json SonosManager::discover(double timeout) {
    // The timeout is in seconds: 2.5 gives 2500 ms. NaN and infinities become 4 s before the clamp
    // to 0 to 60, as NaN would pass through the clamp and its conversion to an integer is
    // undefined.
    auto wait = std::chrono::milliseconds(static_cast<long long>(
        std::clamp(std::isfinite(timeout) ? timeout : 4.0, 0.0, 60.0) * 1000));
    // The search runs without the lock, so zones() can answer meanwhile. Its result replaces the
    // whole list: a room that was not found this time is forgotten.
    auto found = sonos::discover(wait, links_.limits);
    {
        std::lock_guard lock(mutex_);
        speakers_ = std::move(found);
    }
    return compute_groups();
}

// Asks every known room for its group in parallel, reconciles the answers into one group per
// coordinator, then stores and returns the list of zones. It takes mutex_ itself, so it must be
// called with that lock released.
Json SonosManager::compute_groups() {
    std::vector<SpeakerPtr> speakers;
    long long number;
    {
        std::lock_guard lock(mutex_);
        speakers = speakers_;
        // The number is drawn under the same lock as the copy of the rooms, so it gives the order
        // in which computations started.
        number = ++group_reads_;
    }
    const Answered answered(speakers);
    // Each read is one call to a room; a room that does not answer costs its time-out
    // once, not once per room.
    std::vector<std::future<std::optional<Group>>> reads;
    // The tasks hold a reference to `answered`. This is sound because `answered` is declared
    // before `reads`, and the destructor of a future made by std::async waits for its task. A
    // failure becomes an empty reading, so one room cannot spoil the others.
    for (const auto& s : speakers)
        reads.push_back(std::async(std::launch::async, [s, &answered]() -> std::optional<Group> {
            try {
                return vouched(s->group(), answered);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }));
    std::vector<std::optional<Group>> readings;
    std::map<std::string, std::size_t> own;  // uid -> that room's own reading
    // Readings are collected in the order of `speakers`, so the index i names the same room in
    // both.
    for (std::size_t i = 0; i < reads.size(); ++i) {
        readings.push_back(reads[i].get());
        if (readings.back()) own[speakers[i]->uid()] = i;
    }
    // Gives the uid of the coordinator a room names for itself, or nothing when that room gave no
    // believable reading.
    auto led_by = [&](const std::string& room) -> std::optional<std::string> {
        auto it = own.find(room);
        if (it == own.end()) return std::nullopt;
        return readings[it->second]->coordinator->uid();
    };

    std::map<std::string, SpeakerPtr> coordinators;
    std::map<std::string, Group> groups;
    for (const auto& r : readings) {
        if (!r) continue;
        const std::string uid = r->coordinator->uid();
        if (coordinators.count(uid)) continue;
        // The coordinator's own word on its group comes first; a room that answered and
        // puts itself in another group is no member of this one.
        Group g = *r;
        // A coordinator that says it follows another room leads no group, so the stale reading is
        // skipped. Otherwise its own reading replaces the one at hand: if B's answer comes first
        // and says A leads, the group is still built from A's answer.
        if (auto c = led_by(uid)) {
            if (*c != uid) continue;
            g = *readings[own[uid]];
        }
        // If A lists B but B says it is led by C, B is removed from A's group. A member without a
        // reading of its own stays, as nothing contradicts A.
        std::erase_if(g.members, [&](const SpeakerPtr& m) {
            auto c = led_by(m->uid());
            return m->uid() != uid && c && *c != uid;
        });
        // Members may just have been removed, so the count in the label is made again.
        relabel(g);
        coordinators[uid] = g.coordinator;
        groups[uid] = std::move(g);
    }
    std::vector<Json> zones;
    for (const auto& [uid, g] : groups) {
        std::vector<std::string> members;
        for (const auto& m : g.members)
            if (m->visible()) members.push_back(m->name());
        std::sort(members.begin(), members.end());
        std::string name = g.label.empty() ? g.coordinator->name() : g.label;
        zones.push_back(
            Json{{"uid", uid}, {"name", name}, {"ip", g.coordinator->ip()}, {"members", members}});
    }
    // `groups` is ordered by uid and the sort is stable, so zones whose names compare equal keep
    // the same order from one call to the next.
    std::stable_sort(zones.begin(), zones.end(), [](const Json& a, const Json& b) {
        return util::casefold(a["name"].get<std::string>()) <
               util::casefold(b["name"].get<std::string>());
    });
    Json out(zones);
    {
        std::lock_guard lock(mutex_);
        // Two computations may cross: the one that started last is the household's state.
        if (number > groups_stored_) {
            groups_stored_ = number;
            coordinators_ = std::move(coordinators);
            zones_ = out;
        }
    }
    // The caller gets its own reading even when a later computation has already stored a newer
    // one.
    return out;
}

Json SonosManager::zones() {
    std::lock_guard lock(mutex_);
    return zones_;
}

// Finds the room leading a group, with one fresh reading when the uid is unknown. The lock is held
// only for each lookup, since compute_groups locks mutex_ too. A uid still unknown afterwards is
// an error, so the result is not null.
SpeakerPtr SonosManager::coordinator(const std::string& uid) {
    auto known = [&]() -> SpeakerPtr {
        std::lock_guard lock(mutex_);
        auto it = coordinators_.find(uid);
        return it == coordinators_.end() ? nullptr : it->second;
    };
    if (auto c = known()) return c;
    // The household's own app regroups rooms too: its groups are read again, once.
    compute_groups();
    if (auto c = known()) return c;
    throw std::runtime_error(not_found());
}

// Looks among single rooms rather than groups, so it also finds a room that follows another.
// Nothing is read again here: a uid absent from the last search throws.
SpeakerPtr SonosManager::member(const std::string& uid) {
    std::lock_guard lock(mutex_);
    for (const auto& s : speakers_)
        if (s->uid() == uid) return s;
    throw std::runtime_error(not_found());
}

// Lists each room with the uid of the coordinator it names. The rooms are asked in parallel, and
// one that fails to answer is left out of the list.
Json SonosManager::players() {
    std::vector<SpeakerPtr> speakers;
    {
        std::lock_guard lock(mutex_);
        speakers = speakers_;
    }
    std::vector<std::future<std::optional<Json>>> reads;
    for (const auto& s : speakers)
        reads.push_back(std::async(std::launch::async, [s]() -> std::optional<Json> {
            try {
                Group g = s->group();
                return Json{
                    {"uid", s->uid()}, {"name", s->name()}, {"group", g.coordinator->uid()}};
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }));
    std::vector<Json> out;
    for (auto& r : reads)
        if (auto p = r.get()) out.push_back(std::move(*p));
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        return util::casefold(a["name"].get<std::string>()) <
               util::casefold(b["name"].get<std::string>());
    });
    return Json(out);
}

// Makes a fresh reading of one room's group and checks it against the rooms now known. It stores
// nothing, so coordinators_ and zones_ keep their contents.
Group SonosManager::group_of(Speaker& zone) {
    std::vector<SpeakerPtr> speakers;
    {
        std::lock_guard lock(mutex_);
        speakers = speakers_;
    }
    auto g = vouched(zone.group(), Answered(speakers));
    if (!g)
        throw NetworkError(tr("Groupe illisible pour l'enceinte {name}", {{"name", zone.name()}}));
    return *g;
}

// The result holds at least one room: if the group cannot be read or shows no visible member,
// `zone` stands alone. With `coordinator_first`, the rooms are sorted by name and `zone` is moved
// to the front.
std::vector<SpeakerPtr> SonosManager::visible_members(Speaker& zone, bool coordinator_first) {
    std::vector<SpeakerPtr> members;
    try {
        Group g = group_of(zone);
        for (const auto& m : g.members)
            if (m->visible()) members.push_back(m);
    } catch (const std::exception&) {
    }
    // The list needs shared handles and only a reference is at hand, so an equivalent Speaker is
    // built from it.
    if (members.empty())
        members.push_back(std::make_shared<Speaker>(zone.uid(), zone.name(), zone.ip(), zone.port(),
                                                    true, zone.limits()));
    if (coordinator_first) {
        std::stable_sort(members.begin(), members.end(), by_name);
        auto self = std::find_if(members.begin(), members.end(),
                                 [&](const SpeakerPtr& m) { return m->uid() == zone.uid(); });
        // The rotation moves one element and keeps the others in order: A, B, C with C as the zone
        // becomes C, A, B.
        if (self != members.end()) std::rotate(members.begin(), self, self + 1);
    }
    return members;
}

// Runs `read` for all members at once and gathers the results in the order of `members`. `read` is
// copied into each task and runs on several threads, so it must not rely on unguarded shared data.
template <typename Read>
static Json per_member(const std::vector<SpeakerPtr>& members, Read read) {
    std::vector<std::future<std::optional<Json>>> reads;
    for (const auto& m : members)
        reads.push_back(std::async(std::launch::async, [m, read]() -> std::optional<Json> {
            try {
                return read(*m);
            } catch (const std::exception&) {
                return std::nullopt;  // that room is left out
            }
        }));
    Json out = Json::array();
    for (auto& r : reads)
        if (auto v = r.get()) out.push_back(std::move(*v));
    return out;
}

// Gives the group's volume and that of each visible room. If the group volume cannot be read, the
// coordinator's own volume takes its place; if that fails as well, the error leaves.
Json SonosManager::member_volumes(const std::string& coordinator_uid) {
    SpeakerPtr zone = coordinator(coordinator_uid);
    Json group;
    try {
        group = zone->group_volume();
    } catch (const std::exception&) {
        group = zone->volume();
    }
    Json members = per_member(visible_members(*zone, true), [](Speaker& m) {
        return Json{{"uid", m.uid()}, {"name", m.name()}, {"volume", m.volume()}};
    });
    return Json{{"group", group}, {"members", members}};
}

// The three settings of a room are read together: if one of them fails, the whole room is left out
// rather than shown with a gap.
Json SonosManager::member_eq(const std::string& coordinator_uid) {
    SpeakerPtr zone = coordinator(coordinator_uid);
    return per_member(visible_members(*zone, true), [](Speaker& m) {
        return Json{{"uid", m.uid()},
                    {"name", m.name()},
                    {"bass", m.bass()},
                    {"treble", m.treble()},
                    {"loudness", m.loudness()}};
    });
}

// The setting's name is checked before the room is looked up, so an unknown one throws without a
// call to any room.
void SonosManager::set_member_eq(const std::string& member_uid, const std::string& setting,
                                 const Json& value) {
    if (setting != "bass" && setting != "treble" && setting != "loudness")
        throw std::runtime_error("Réglage inconnu : " + setting);
    SpeakerPtr room = member(member_uid);
    if (setting == "loudness") return room->set_loudness(truth(value));
    // The clamp comes before the conversion to int, so a huge number cannot wrap: 15 gives 10 and
    // -400 gives -10.
    int v = static_cast<int>(std::clamp(require_integer(value), -10LL, 10LL));
    if (setting == "bass")
        room->set_bass(v);
    else
        room->set_treble(v);
}

// Out-of-range volumes are brought to the nearest end: 150 is sent as 100.
void SonosManager::set_member_volume(const std::string& member_uid, long long volume) {
    member(member_uid)->set_volume(static_cast<int>(std::clamp(volume, 0LL, 100LL)));
}

// Makes the group of `coordinator_uid` consist of the given rooms, waits for the change to show,
// and returns the groups as read afterwards. The list is the full membership, not an addition: a
// room now in the group but absent from it leaves. Rooms of other groups that are not listed are
// left alone.
Json SonosManager::set_group(const std::string& coordinator_uid,
                             const std::vector<std::string>& member_uids) {
    std::vector<SpeakerPtr> speakers;
    {
        std::lock_guard lock(mutex_);
        speakers = speakers_;
    }
    auto coord = std::find_if(speakers.begin(), speakers.end(),
                              [&](const SpeakerPtr& s) { return s->uid() == coordinator_uid; });
    if (coord == speakers.end()) throw std::runtime_error(not_found());
    SpeakerPtr zone = *coord;
    std::set<std::string> wanted(member_uids.begin(), member_uids.end());
    // The coordinator does not join itself, and the comparison further down leaves it out as well.
    wanted.erase(coordinator_uid);

    for (const auto& s : speakers) {
        if (s->uid() == coordinator_uid) continue;
        std::string current;
        // If a room's group cannot be read, `current` stays empty: a wanted room is then told to
        // join anyway, and an unwanted one is skipped.
        try {
            current = s->group().coordinator->uid();
        } catch (const std::exception&) {
            if (!wanted.count(s->uid())) continue;
        }
        // Only differences are sent, so a room already in the right place gets no command. An
        // error that leaves _retry stops the loop, with the rooms handled earlier already moved.
        if (wanted.count(s->uid()) && current != coordinator_uid)
            _retry([&] { s->join(coordinator_uid); });
        else if (!wanted.count(s->uid()) && current == coordinator_uid)
            _retry([&] { s->leave(); });
    }

    // Rooms take a moment to report a new grouping, so it is polled for up to 6 s. Passing the
    // limit is not an error. A listed uid that is invisible or unknown can never match, and costs
    // the full wait.
    auto end = std::chrono::steady_clock::now() + 6s;
    while (true) {
        std::set<std::string> now;
        try {
            for (const auto& m : group_of(*zone).members)
                if (m->visible() && m->uid() != coordinator_uid) now.insert(m->uid());
        } catch (const std::exception&) {
        }
        if (now == wanted || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(500ms);
    }
    return compute_groups();
}

// Unmutes the visible rooms that are muted and returns their names, so the caller can tell the
// user. A room that fails is passed over, so that playback does not depend on it.
std::vector<std::string> SonosManager::unmute(Speaker& zone) {
    std::vector<std::string> names;
    for (const auto& m : visible_members(zone, false)) {
        try {
            if (m->mute()) {
                m->set_mute(false);
                names.push_back(m->name());
            }
        } catch (const std::exception&) {
        }
    }
    return names;
}

// Describes one track for the room's queue. The URL from compat_url is preferred when there is
// one, and the type announced must then fit that URL rather than the track's own file.
DidlItem SonosManager::queue_item(const Json& track, const std::string& host) const {
    std::string uri;
    if (auto compat = media_.compat_url(track, host))
        uri = *compat;
    else
        uri = media_.track_url(track, host);
    // A URL ending in ".flac" decides the type by itself; for others the track's served extension
    // is used. The length test keeps the subtraction from wrapping on a short URL.
    std::string ext = uri.size() >= 5 && uri.compare(uri.size() - 5, 5, ".flac") == 0
                          ? ".flac"
                          : server::served_extension(track);
    // An extension missing from the table is announced as "http-get:*:audio/mpeg:*".
    auto mime = server::MIME_TYPES.find(ext);
    DidlResource res{
        uri,
        "http-get:*:" +
            (mime == server::MIME_TYPES.end() ? std::string("audio/mpeg") : mime->second) + ":*",
        ""};
    // A missing, zero or negative duration leaves the field empty instead of announcing "0:00:00".
    if (track.contains("duration") && track["duration"].is_number() &&
        track["duration"].get<double>() > 0)
        res.duration = _timestamp(track["duration"].get<double>());
    std::optional<std::int64_t> album_id;
    if (links_.album_id_for_key && track.contains("album_key") && track["album_key"].is_string())
        album_id = links_.album_id_for_key(track["album_key"].get<std::string>());
    // A key that is absent or not text gives an empty string, so an incomplete track can still be
    // queued.
    auto text = [&](const char* key) {
        return track.contains(key) && track[key].is_string() ? track[key].get<std::string>()
                                                             : std::string();
    };
    DidlItem item;
    item.title = text("title");
    item.creator = text("artist");
    item.album = text("album");
    item.parent_id = "-1";
    // dump() accepts an id of any JSON type: the number 42 gives "elvoria-42".
    item.id = "elvoria-" + (track.contains("id") ? track["id"].dump() : std::string("0"));
    item.resources.push_back(std::move(res));
    if (auto art = media_.track_cover_url(track, album_id, host)) item.album_art = *art;
    return item;
}

// Replaces the room's queue with `tracks`, starts at `index` (counted from 0) and returns the
// names of the rooms it unmuted. Each request draws a number first; one that finds a newer number
// once it holds play_mutex_ gives up. With requests 7 and 8 waiting, 7 leaves the queue alone,
// whichever gets the lock first.
std::vector<std::string> SonosManager::play(const std::string& uid, const std::vector<Json>& tracks,
                                            long long index, double position,
                                            const std::string& repeat) {
    long long number;
    {
        std::lock_guard lock(mutex_);
        number = ++sequence_;
    }
    SpeakerPtr zone = coordinator(uid);
    // Checked before the room is touched, and needed by tracks[index] below. An empty list is
    // refused too, since no index fits it.
    if (index < 0 || index >= static_cast<long long>(tracks.size()))
        throw std::runtime_error(tr("Position de départ hors de la liste"));
    std::vector<std::string> unmuted = unmute(*zone);
    // The track URLs must carry the address of this machine as that room can reach it, which may
    // differ between networks.
    std::string host = links_.towards(zone->ip());

    // Done before play_mutex_ is taken, so this preparation does not hold back another request.
    // The tracks after the first are bounded by the end of the list; when the last track is
    // chosen, both iterators are at the end and the list passed is empty.
    if (media_.renderer()) {
        media_.warm(tracks[index], true);
        if (links_.prefetch) {
            auto from = tracks.begin() + index + 1;
            auto to =
                tracks.begin() + std::min<long long>(tracks.size(), index + 1 + PREFETCH_AHEAD);
            links_.prefetch(std::vector<Json>(from, to));
        }
    }

    bool regrouped = false;
    {
        // Held from the emptying of the queue to the start of playback, so that two requests
        // cannot mix their tracks in one queue.
        std::lock_guard play_lock(play_mutex_);
        {
            std::lock_guard lock(mutex_);
            if (number != sequence_) {
                debuglog::log.info("Sonos : demande de lecture n°{} dépassée, abandonnée", number);
                return unmuted;
            }
        }
        std::vector<DidlItem> items;
        items.reserve(tracks.size());
        // All items are built before the queue is emptied, so an error while building them leaves
        // the room's queue as it was.
        for (const auto& t : tracks) items.push_back(queue_item(t, host));
        try {
            zone->clear_queue();
        } catch (const UpnpError& e) {
            // This refusal is only noted here, so that play_mutex_ is released before the groups
            // are read again.
            if (e.code() != NOT_COORDINATOR) throw;
            regrouped = true;
        }
        if (!regrouped) {
            zone->add_to_queue(items);
            // A room on a radio or its line-in refuses any play mode (712) until the queue
            // is its source again.
            _retry([&] { zone->use_queue(); });
            zone->set_play_mode(repeat_mode(repeat));
            _retry([&] { zone->play_queue_item(static_cast<int>(index)); });
        }
    }
    if (regrouped) {
        // Joined to another group from the household's own app since the groups were
        // read: they are read again, so that the next choice is among the household's.
        compute_groups();
        throw std::runtime_error(not_found());
    }

    // A start within the first second is not worth a seek, and NaN is ignored. The wait of up to
    // 15 s comes after play_mutex_ is released, so other play requests are not held up.
    if (std::isfinite(position) && position > 1) {
        _wait_until_loaded(*zone, 15.0);
        _seek(*zone, position);
    }
    return unmuted;
}

// Plays a stream served by this machine as a radio, leaving out the queue. Nothing is put between
// the port and `path`, so `path` must begin with a slash.
void SonosManager::play_live(const std::string& uid, int port, const std::string& path,
                             const std::string& title) {
    SpeakerPtr zone = coordinator(uid);
    std::string host = links_.towards(zone->ip());
    unmute(*zone);
    std::string uri = "x-rincon-mp3radio://" + host + ":" + std::to_string(port) + path;
    _retry([&] { zone->play_radio(uri, title); });
}

// Carries out one remote command on a group. The names are checked against `known` before any
// lookup, so an unknown one costs no network call. A new command needs both an entry there and a
// branch below, else it would be accepted and do nothing.
void SonosManager::command(const std::string& uid, const std::string& cmd, const Json& value) {
    static const std::set<std::string> known = {"play", "pause", "next",   "previous", "stop",
                                                "seek", "jump",  "volume", "repeat"};
    if (!known.count(cmd)) throw std::runtime_error("Commande inconnue : " + cmd);
    SpeakerPtr zone = coordinator(uid);
    Speaker& z = *zone;
    // The transport commands allow for a room that is loading a track: ten attempts, 500 ms apart,
    // then they give up without an error.
    if (cmd == "play")
        _retry([&] { z.play(); }, 10, 500ms, true);
    else if (cmd == "pause")
        _retry([&] { z.pause(); }, 10, 500ms, true);
    else if (cmd == "next")
        _retry([&] { z.next(); }, 10, 500ms, true);
    else if (cmd == "previous")
        _retry([&] { z.previous(); }, 10, 500ms, true);
    else if (cmd == "stop")
        _retry([&] { z.stop(); }, 10, 500ms, true);
    else if (cmd == "seek")
        _seek(z, require_number(value));
    else if (cmd == "jump") {
        // The upper bound keeps the conversion to int in range; whether the queue is that long is
        // left to the room.
        long long index = require_integer(value);
        if (index < 0 || index > 1000000)
            throw std::runtime_error(tr("Position de départ hors de la liste"));
        _retry([&] { z.play_from_queue(static_cast<int>(index)); });
    } else if (cmd == "volume") {
        int v = static_cast<int>(std::clamp(require_integer(value), 0LL, 100LL));
        // The volume is set before the mute is lifted, so rooms come back at the new level rather
        // than the old one. Setting 0 leaves muted rooms muted.
        z.set_group_volume(v);
        if (v > 0) unmute(z);
    } else if (cmd == "repeat") {
        z.set_play_mode(repeat_mode(value.is_string() ? value.get<std::string>() : std::string()));
    }
}

// Gathers what the interface shows of a group. Failing to read the track or the transport state is
// an error, while the volume falls back on the coordinator's own, as in member_volumes.
Json SonosManager::state(const std::string& uid) {
    SpeakerPtr zone = coordinator(uid);
    TrackInfo info = zone->track_info();
    std::string transport = zone->transport_state();
    Json volume;
    try {
        volume = zone->group_volume();
    } catch (const std::exception&) {
        volume = zone->volume();
    }
    long long index = -1;
    {
        const std::string& p = info.playlist_position;
        // The room counts queue positions from 1 and callers from 0: "3" gives 2. Empty text, text
        // that is not a number and "0" all give -1, meaning no position.
        long long n = 0;
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
        if (!p.empty() && ec == std::errc() && ptr == p.data() + p.size()) index = n - 1;
    }
    auto st = TRANSPORT_STATES.find(transport);
    // A track counts as served from here when its address holds this media server's token as a
    // path part.
    bool ours = info.uri.find("/m/" + media_.token() + "/") != std::string::npos;
    // The room reports times as text such as "0:03:25", and _seconds turns them into numbers, with
    // 0 for what it cannot read.
    return Json{{"state", st == TRANSPORT_STATES.end() ? "stopped" : st->second},
                {"position", _seconds(info.position)},
                {"duration", _seconds(info.duration)},
                {"index", index},
                {"ours", ours},
                {"volume", volume}};
}

}  // namespace elvoria::sonos
