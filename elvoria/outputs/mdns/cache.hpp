#pragma once
// What a browser has heard: the records that concern the service types it browses, with
// their lifetimes, and the services they describe. No sockets and no clock of its own, so
// that every rule can be driven by a test.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "elvoria/outputs/mdns/message.hpp"

namespace elvoria::outputs::mdns {

using Clock = std::chrono::steady_clock;

// One service instance as found: the names in presentation form.
struct Service {
    std::string name;                    // "Kitchen._musc._tcp.local."
    std::string instance;                // "Kitchen"
    std::string type;                    // "_musc._tcp.local."
    std::string host;                    // the SRV target, "kitchen-1.local."
    std::vector<std::string> addresses;  // IPv4 first, then IPv6, in the order heard
    std::uint16_t port = 0;              // 0: none announced
    std::vector<TxtPair> txt;
    bool has_txt = false;  // a TXT record was heard (it may hold no pairs)
    // The TXT value of a key, matched without case; nothing when the key is absent.
    std::optional<std::string> property(std::string_view key) const;
};

struct ServiceEvent {
    enum class Kind { added, updated, removed };
    Kind kind;
    std::string name;
    std::string type;
};

class Cache {
  public:
    // Bounds against a flood: records kept per (name, type), and (name, type) pairs.
    static constexpr std::size_t MAX_PER_KEY = 16;
    static constexpr std::size_t MAX_SERVICES = 512;  // instances per browsed type
    // A record that claims to live longer is kept this long (75 minutes, the longest
    // lifetime RFC 6762 suggests), so that no packet can pin an entry for good.
    static constexpr std::chrono::seconds MAX_TTL{4500};
    static constexpr std::size_t MAX_KEYS = 4096;
    // Instances one sender may announce, all browsed types together: one host flooding
    // the link with made-up services leaves room for everyone else's.
    static constexpr std::size_t MAX_PER_SENDER = 16;

    explicit Cache(const std::vector<std::string>& types);

    // Service types (and single instances, for a resolve) whose records are kept.
    void add_type(const std::string& type);
    void want_instance(const std::string& name);

    // Takes in a response from `sender` (its IP address; empty when unknown, which no
    // bound per sender applies to); returns what changed for the browsed services.
    std::vector<ServiceEvent> add(const Message& m, Clock::time_point now,
                                  const std::string& sender = "");
    // Drops what has expired; returns the services that went away.
    std::vector<ServiceEvent> expire(Clock::time_point now);

    // Instance names of the live services of the browsed types, in the order first heard.
    std::vector<std::string> names() const;
    // The service with what is known of it; `complete` when it has its SRV, TXT and an address.
    std::optional<Service> service(const std::string& name) const;
    static bool complete(const Service& s) {
        return !s.host.empty() && !s.addresses.empty() && s.has_txt;
    }
    // For known-answer suppression: PTR records still past half their life.
    std::vector<Record> known_answers(Clock::time_point now) const;
    // When the earliest service record reaches 80% of its life and should be asked for
    // again (RFC 6762 section 5.2), if that lies after `now`.
    std::optional<Clock::time_point> refresh_due(Clock::time_point now) const;
    // What a resolve still lacks: questions to ask.
    std::vector<Question> missing(const std::string& name) const;
    const std::vector<std::string>& types() const { return types_; }
    std::size_t size() const;

  private:
    struct Entry {
        Record rec;
        Clock::time_point received;
        Clock::time_point expires;
    };
    using Key = std::pair<std::string, std::uint16_t>;
    bool wanted(const Record& r) const;
    bool insert(const Record& r, Clock::time_point now);
    const std::vector<Entry>* find(const std::string& key, std::uint16_t type) const;
    // Records the instance's names; false when a sender has announced its share already.
    bool learn(const Name& instance, const std::string& sender = "");
    bool admits(const Name& instance, const std::string& sender) const;
    bool live(const std::string& key) const;

    std::vector<std::string> types_;   // keys
    std::set<std::string> instances_;  // keys wanted for a resolve
    std::map<Key, std::vector<Entry>> entries_;
    struct Instance {
        std::string name, type, label, sender;
    };
    std::vector<std::string> order_;                 // live instance keys in the order first heard
    std::map<std::string, Instance> known_;          // instance key -> its names
    std::map<std::string, std::size_t> per_sender_;  // sender -> instances in `known_`
};

}  // namespace elvoria::outputs::mdns
