/*
 * Stores the DNS-SD records worth keeping, keyed by normalised name and record type, and reports
 * services that appear, change or go away. A message passes through a filter, then through limits
 * on names and records, and what is new becomes events; expire later removes what has run out and
 * forgets names no longer in use. Lookups assemble a service from its separate SRV, TXT and
 * address records. The class takes no lock and is told the time by its caller, so calls from
 * several threads must be serialised outside.
 */
#include "elvoria/outputs/mdns/cache.hpp"

#include <algorithm>

namespace elvoria::outputs::mdns {

namespace {

// Folds ASCII letters only and independently of the locale; the bytes of UTF-8 characters pass
// unchanged.
std::string fold(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Goodbyes and flushed records linger this long, as a late packet may still be in flight.
constexpr auto LINGER = std::chrono::seconds(1);

}  // namespace

std::optional<std::string> Service::property(std::string_view key) const {
    // Keys compare without regard to ASCII case, and the first match wins when a key is repeated.
    auto k = fold(key);
    for (const auto& p : txt)
        if (fold(p.key) == k) return p.value;
    return std::nullopt;
}

Cache::Cache(const std::vector<std::string>& types) {
    for (const auto& t : types) add_type(t);
}

void Cache::add_type(const std::string& type) {
    // Types are held in the normalised form that wanted compares against, so two spellings of one
    // type count once.
    auto key = name_key(parse_name_text(type));
    if (std::find(types_.begin(), types_.end(), key) == types_.end()) types_.push_back(key);
}

void Cache::want_instance(const std::string& name) {
    Name n = parse_name_text(name);
    // A usable name has at least an instance label and something after it; shorter ones are
    // ignored, as are further names once the set is full.
    if (n.size() < 2 || instances_.size() >= MAX_KEYS) return;
    learn(n);
    instances_.insert(name_key(n));
}

// Caps the new names one sender may introduce, so that a single device cannot use up the table.
// Names already known pass, which lets a sender at its limit still refresh its services.
bool Cache::admits(const Name& instance, const std::string& sender) const {
    if (sender.empty() || known_.count(name_key(instance))) return true;
    auto it = per_sender_.find(sender);
    return it == per_sender_.end() || it->second < MAX_PER_SENDER;
}

// Makes sure the name has an entry in known_, and returns false when a limit forbids it. A name
// already there keeps its first spelling and first sender, so it is counted once.
bool Cache::learn(const Name& instance, const std::string& sender) {
    auto key = name_key(instance);
    if (known_.count(key)) return true;
    if (known_.size() >= MAX_KEYS || !admits(instance, sender)) return false;
    // The sender is stored with the name so that expire knows whose count to lower.
    known_[key] =
        Instance{name_text(instance), name_text(parent(instance)), instance.front(), sender};
    if (!sender.empty()) ++per_sender_[sender];
    return true;
}

bool Cache::live(const std::string& key) const {
    // order_ holds the instances currently announced by a PTR record; a name may be in known_
    // without being here, for instance when it was only asked for.
    return std::find(order_.begin(), order_.end(), key) != order_.end();
}

// The pointer leads into entries_ and is good only until that entry is changed or erased.
const std::vector<Cache::Entry>* Cache::find(const std::string& key, std::uint16_t type) const {
    auto it = entries_.find({key, type});
    return it == entries_.end() ? nullptr : &it->second;
}

// Decides before anything is stored whether a record concerns the browsed types or the names asked
// for, which keeps the rest of the link's traffic out.
bool Cache::wanted(const Record& r) const {
    if (r.rclass != CLASS_IN) return false;
    const auto key = name_key(r.name);
    const auto is_type = [&](const std::string& k) {
        return std::find(types_.begin(), types_.end(), k) != types_.end();
    };
    switch (r.type) {
        case TYPE_PTR:
            // An instance is one label in front of its type; anything else is not ours.
            return is_type(key) && r.target.size() >= 2 && name_key(parent(r.target)) == key;
        case TYPE_SRV:
        case TYPE_TXT:
            // Either the type is browsed or this very instance was requested through
            // want_instance.
            return r.name.size() >= 2 &&
                   (is_type(name_key(parent(r.name))) || instances_.count(key) > 0);
        case TYPE_A:
        case TYPE_AAAA:
            // An address is of use only if a stored SRV record points at its host, so the SRV
            // records have to be stored first.
            for (const auto& [k, list] : entries_)
                if (k.second == TYPE_SRV)
                    for (const auto& e : list)
                        if (name_key(e.rec.target) == key) return true;
            return false;
        default:
            return false;
    }
}

// True when the record brings data not held before.
bool Cache::insert(const Record& r, Clock::time_point now) {
    // Handles goodbyes, then flushes, refreshes and new data in that order. Only new data returns
    // true, so a plain re-announcement causes no event.
    Key key{name_key(r.name), r.type};
    auto it = entries_.find(key);
    if (r.ttl == 0) {  // a goodbye: forget it shortly
        // Taking the minimum means a goodbye can shorten a life but never extend it: with 30
        // seconds left it drops to 1, with half a second left it stays.
        if (it != entries_.end())
            for (auto& e : it->second)
                if (e.rec.data_key == r.data_key) e.expires = std::min(e.expires, now + LINGER);
        return false;
    }
    if (it == entries_.end()) {
        if (entries_.size() >= MAX_KEYS) return false;
        it = entries_.emplace(key, std::vector<Entry>{}).first;
    }
    auto& list = it->second;
    // The flush bit says this record replaces older ones. Those received within the last second
    // are spared, as they may belong to the same announcement: a host sending two addresses keeps
    // both, while one heard ten seconds ago goes in a second.
    if (r.cache_flush)
        for (auto& e : list)
            if (e.rec.data_key != r.data_key && now - e.received > LINGER)
                e.expires = std::min(e.expires, now + LINGER);
    const auto ttl = std::min<std::uint32_t>(r.ttl, static_cast<std::uint32_t>(MAX_TTL.count()));
    const auto expires = now + std::chrono::seconds(ttl);
    // The same data again renews the entry in place. This also revives a record that a goodbye or
    // a flush had marked to go.
    for (auto& e : list)
        if (e.rec.data_key == r.data_key) {
            e.rec.ttl = ttl;
            e.received = now;
            e.expires = expires;
            return false;
        }
    // A PTR list has one record per instance of the type, so it has a limit of its own. Data
    // beyond the limit is dropped and the held records stay.
    if (list.size() >= (r.type == TYPE_PTR ? MAX_SERVICES : MAX_PER_KEY)) return false;
    list.push_back({r, now, expires});
    list.back().rec.ttl = ttl;
    return true;
}

std::vector<ServiceEvent> Cache::add(const Message& m, Clock::time_point now,
                                     const std::string& sender) {
    std::vector<ServiceEvent> events;
    if (!m.response()) return events;
    std::vector<std::string> added, updated;
    // Keeps each name once, so several records about one instance lead to a single event.
    auto note = [](std::vector<std::string>& v, const std::string& k) {
        if (std::find(v.begin(), v.end(), k) == v.end()) v.push_back(k);
    };
    // Addresses last: they are kept only for hosts that an SRV record names, and the SRV
    // record often comes after them in the same packet.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& r : m.records) {
            const bool address = r.type == TYPE_A || r.type == TYPE_AAAA;
            if (address != (pass == 1) || !wanted(r)) continue;
            if (r.type == TYPE_PTR) {
                // The name must be in known_ before its PTR record is stored, as the events and
                // names() look it up there with at().
                if (!learn(r.target, sender)) continue;
                const auto k = name_key(r.target);
                bool fresh = insert(r, now);
                // An instance can be pointed at by more than one PTR record; only the one that
                // makes it live reports it as added.
                if (fresh && r.ttl > 0 && !live(k)) {
                    order_.push_back(k);
                    note(added, k);
                }
            } else if ((address || admits(r.name, sender)) && insert(r, now)) {
                if (!address) {
                    learn(r.name, sender);
                    note(updated, name_key(r.name));
                } else {
                    const auto host = name_key(r.name);
                    // Several instances may share a host, so one new address can update all whose
                    // SRV record names it.
                    for (const auto& [k, list] : entries_)
                        if (k.second == TYPE_SRV)
                            for (const auto& e : list)
                                if (name_key(e.rec.target) == host) note(updated, k.first);
                }
            }
        }
    for (const auto& k : added) {
        const auto& i = known_.at(k);
        events.push_back({ServiceEvent::Kind::added, i.name, i.type});
    }
    // Updates are reported only for live instances not added by the same message: a first packet
    // with PTR, SRV, TXT and A records gives one "added" event and nothing more.
    for (const auto& k : updated)
        if (live(k) && std::find(added.begin(), added.end(), k) == added.end()) {
            const auto& i = known_.at(k);
            events.push_back({ServiceEvent::Kind::updated, i.name, i.type});
        }
    return events;
}

// Removes records whose time has come and returns the instances that lost their last PTR record.
// Losing an SRV, TXT or address record alone gives no event.
std::vector<ServiceEvent> Cache::expire(Clock::time_point now) {
    std::vector<ServiceEvent> events;
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& list = it->second;
        // The names are collected first and judged after the erasing, so the search below sees
        // only the PTR records left in this list.
        std::vector<std::string> gone;
        for (auto e = list.begin(); e != list.end();)
            if (e->expires <= now) {
                if (e->rec.type == TYPE_PTR) gone.push_back(name_key(e->rec.target));
                e = list.erase(e);
            } else {
                ++e;
            }
        it = list.empty() ? entries_.erase(it) : std::next(it);
        for (const auto& k : gone) {
            // Still announced through another PTR record (another type browsed)?
            bool still = false;
            for (const auto& [kk, l] : entries_)
                if (kk.second == TYPE_PTR)
                    for (const auto& e : l)
                        if (name_key(e.rec.target) == k) still = true;
            if (still || !live(k)) continue;
            order_.erase(std::find(order_.begin(), order_.end(), k));
            const auto& i = known_.at(k);
            events.push_back({ServiceEvent::Kind::removed, i.name, i.type});
        }
    }
    // Names of instances that went away, so that a long browse on a busy network does
    // not fill up with them.
    if (!events.empty())
        for (auto it = known_.begin(); it != known_.end();) {
            const auto& k = it->first;
            // Besides live names, those asked for and those whose SRV or TXT record is still held
            // are kept.
            const bool keep = live(k) || instances_.count(k) || entries_.count({k, TYPE_SRV}) ||
                              entries_.count({k, TYPE_TXT});
            if (keep) {
                ++it;
                continue;
            }
            // Gives the sender back its place under the per-sender limit, and drops the counter at
            // zero so that the map does not grow with senders long gone.
            if (auto s = per_sender_.find(it->second.sender);
                s != per_sender_.end() && --s->second == 0)
                per_sender_.erase(s);
            it = known_.erase(it);
        }
    return events;
}

std::vector<std::string> Cache::names() const {
    std::vector<std::string> out;
    for (const auto& k : order_) out.push_back(known_.at(k).name);
    return out;
}

// Nothing for a name never learned; otherwise whatever is known so far, possibly without host,
// addresses or TXT. Expiry is not checked here: a record counts until expire removes it.
std::optional<Service> Cache::service(const std::string& name) const {
    const auto key = name_key(parse_name_text(name));
    auto inst = known_.find(key);
    if (inst == known_.end()) return std::nullopt;
    Service s;
    s.name = inst->second.name;
    s.type = inst->second.type;
    s.instance = inst->second.label;
    if (const auto* srv = find(key, TYPE_SRV); srv && !srv->empty()) {
        // The lowest priority wins, then the highest weight, and the earlier record on a tie. Of
        // 10/5, 10/20 and 0/1 (priority/weight) the last is chosen; without it, 10/20.
        const Entry* best = &srv->front();
        for (const auto& e : *srv)
            if (e.rec.priority < best->rec.priority ||
                (e.rec.priority == best->rec.priority && e.rec.weight > best->rec.weight))
                best = &e;
        s.host = name_text(best->rec.target);
        s.port = best->rec.port;
        const auto host = name_key(best->rec.target);
        // IPv4 addresses come before IPv6 ones in the result.
        for (auto type : {TYPE_A, TYPE_AAAA})
            if (const auto* a = find(host, type))
                for (const auto& e : *a) s.addresses.push_back(e.rec.address);
    }
    if (const auto* txt = find(key, TYPE_TXT); txt && !txt->empty()) {
        s.has_txt = true;
        // After a change the old TXT record may linger beside its replacement, so the one added
        // last is used.
        s.txt = txt_pairs(txt->back().rec.strings);
    }
    return s;
}

// Lists the PTR records that responders need not repeat, each with its remaining life as TTL.
std::vector<Record> Cache::known_answers(Clock::time_point now) const {
    std::vector<Record> out;
    for (const auto& [k, list] : entries_)
        if (k.second == TYPE_PTR)
            for (const auto& e : list) {
                auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now);
                // Only records with more than half their life left are listed: of 120 seconds, 61
                // left qualify and 60 do not. The whole seconds are rounded down first, so 60.9
                // does not either.
                if (left.count() * 2 <= static_cast<long long>(e.rec.ttl)) continue;
                Record r = e.rec;
                r.ttl = static_cast<std::uint32_t>(left.count());
                out.push_back(std::move(r));
            }
    return out;
}

std::optional<Clock::time_point> Cache::refresh_due(Clock::time_point now) const {
    std::optional<Clock::time_point> due;
    for (const auto& [k, list] : entries_)
        if (k.second == TYPE_PTR)
            for (const auto& e : list) {
                // The refresh falls at 80 % of the TTL: a record of 120 seconds is due 96 seconds
                // after it was received.
                auto at = e.received + std::chrono::milliseconds(e.rec.ttl * 800ull);
                // A goodbye shortened the life: nothing left to refresh.
                if (at >= e.expires || at <= now) continue;
                if (!due || at < *due) due = at;
            }
    return due;
}

// Lists the questions still open for one service; an empty list ends the asking. An unknown name
// needs SRV and TXT, and addresses are asked for only once the SRV record has given a host.
std::vector<Question> Cache::missing(const std::string& name) const {
    std::vector<Question> out;
    const Name n = parse_name_text(name);
    auto s = service(name);
    if (!s || s->host.empty()) out.push_back({n, TYPE_SRV});
    if (!s || !s->has_txt) out.push_back({n, TYPE_TXT});
    if (s && !s->host.empty() && s->addresses.empty()) {
        const Name host = parse_name_text(s->host);
        out.push_back({host, TYPE_A});
        out.push_back({host, TYPE_AAAA});
    }
    return out;
}

std::size_t Cache::size() const {
    std::size_t n = 0;
    // Counts records, not keys: a host with three A records adds three.
    for (const auto& [k, list] : entries_) n += list.size();
    return n;
}

}  // namespace elvoria::outputs::mdns
