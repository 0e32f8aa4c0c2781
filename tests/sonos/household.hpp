#pragma once
// A fake Sonos household in a network namespace of its own, linked to a second one that
// this test process moves into for the test's length, so SSDP never leaves the two.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/sonos/http.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/netns.hpp"

namespace elvoria::testing {

struct FakeRoom {
    FakeRoom(std::string uid, std::string name, std::string group = "", bool invisible = false)
        : uid(std::move(uid)),
          name(std::move(name)),
          group(std::move(group)),
          invisible(invisible) {}
    std::string uid;
    std::string name;
    std::string group;  // coordinator uid; empty: its own
    bool invisible = false;
    bool answers = true;  // false: named in the topology, nothing listens
    int volume = 20;
    bool mute = false;
    double load_delay = 0;
    Json satellites = Json::array();
    // Entries this room's topology gives for other rooms: uid with the name, ip and group
    // ("coordinator") it claims for them.
    Json claims = Json::array();
};

inline const std::string PROGRAM_IP = "10.77.0.1";
inline std::string room_ip(std::size_t i) {
    return "10.77.0." + std::to_string(i + 2);
}

class Household {
  public:
    explicit Household(const std::vector<FakeRoom>& rooms)
        : net_('s', PROGRAM_IP, answering(rooms)) {
        try {
            Json cfg{{"rooms", Json::array()},
                     {"control", control_ip_ + ":1401"},
                     {"multicast_if", control_ip_}};
            for (std::size_t i = 0; i < rooms.size(); ++i) {
                const auto& r = rooms[i];
                cfg["rooms"].push_back(Json{{"uid", r.uid},
                                            {"name", r.name},
                                            {"ip", room_ip(i)},
                                            {"group", r.group.empty() ? r.uid : r.group},
                                            {"invisible", r.invisible},
                                            {"answers", r.answers},
                                            {"volume", r.volume},
                                            {"mute", r.mute},
                                            {"load_delay", r.load_delay},
                                            {"satellites", r.satellites},
                                            {"claims", r.claims}});
            }
            config_ = std::filesystem::temp_directory_path() / (net_.first() + ".json");
            std::ofstream(config_) << cfg.dump();
            fake_ = util::spawn(
                net_.in_second({"/usr/bin/python3", fake_script().string(), config_.string()}));
            net_.enter_first();
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (true) {
                try {
                    get();
                    break;
                } catch (const std::exception&) {
                    if (std::chrono::steady_clock::now() > end) throw;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        } catch (...) {
            teardown();
            throw;
        }
    }
    ~Household() { teardown(); }
    Household(const Household&) = delete;
    Household& operator=(const Household&) = delete;

    // Where the program's side runs (this process, while the household lives).
    const std::string& program_namespace() const { return net_.first(); }

    // The fake's record: calls, media requests, searches and each room's state.
    Json get() {
        sonos::Limits l;
        l.total = std::chrono::milliseconds(3000);
        l.max_bytes = 64u << 20;
        auto r = sonos::http_request("http://" + control_ip_ + ":1401/", "fake", l);
        return Json::parse(r.body);
    }
    Json post(const Json& op) {
        sonos::Limits l;
        std::string body = op.dump();
        return Json::parse(sonos::http_request("http://" + control_ip_ + ":1401/", "fake", l,
                                               {{"Content-Type", "application/json"}}, &body)
                               .body);
    }
    // An AVTransport action made by another controller (not in the record of calls).
    void act(const std::string& room, const std::string& action,
             const Json& args = Json::object()) {
        Json r = post({{"op", "act"}, {"room", room}, {"action", action}, {"args", args}});
        if (r.contains("fault"))
            throw std::runtime_error(action + " refused: " + r["fault"].get<std::string>());
    }
    // The recorded calls of one action, in order.
    std::vector<Json> calls(const std::string& action, const std::string& room = "") {
        std::vector<Json> out;
        Json all = get();
        for (const auto& c : all["calls"])
            if (c["action"] == action && (room.empty() || c["room"] == room)) out.push_back(c);
        return out;
    }

  private:
    static std::vector<std::string> answering(const std::vector<FakeRoom>& rooms) {
        std::vector<std::string> ips;
        for (std::size_t i = 0; i < rooms.size(); ++i)
            if (rooms[i].answers) ips.push_back(room_ip(i));
        return ips;
    }

    // Beside this header's folder, so that benchmarks find it as tests do.
    static std::filesystem::path fake_script() {
        return std::filesystem::path(__FILE__).parent_path().parent_path() / "fakes" /
               "sonos_household.py";
    }

    void teardown() {
        if (fake_.pid() > 0) fake_.kill();
        std::error_code ec;
        if (!config_.empty()) std::filesystem::remove(config_, ec);
    }

    // First, so that it goes last: the fake dies before its namespace.
    NamespacePair net_;
    std::string control_ip_ = room_ip(0);
    std::filesystem::path config_;
    util::Child fake_;
};

}  // namespace elvoria::testing
