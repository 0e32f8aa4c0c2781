#pragma once
// A fake Sonos household in a network namespace of its own, linked by a veth pair to a
// second namespace that this test process moves into for the test's length. SSDP
// multicast then never leaves the two namespaces. Both are removed on destruction, and
// those left by a crashed earlier run are removed on the next start.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
};

// Network namespaces need root (or CAP_SYS_ADMIN and CAP_NET_ADMIN).
inline bool can_make_namespaces() {
    return ::geteuid() == 0;
}

inline const std::string PROGRAM_IP = "10.77.0.1";
inline std::string room_ip(std::size_t i) {
    return "10.77.0." + std::to_string(i + 2);
}

class Household {
  public:
    explicit Household(const std::vector<FakeRoom>& rooms) {
        remove_stale();
        static std::atomic<int> counter{0};
        std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter++);
        program_ns_ = "elvs" + tag + "p";
        rooms_ns_ = "elvs" + tag + "r";
        // Interface names are at most 15 characters.
        std::string short_tag =
            std::to_string(::getpid() % 100000) + std::to_string(counter.load() % 100);
        std::string veth_a = "evp" + short_tag, veth_b = "evr" + short_tag;
        try {
            ip({"netns", "add", program_ns_});
            ip({"netns", "add", rooms_ns_});
            ip({"link", "add", veth_a, "netns", program_ns_, "type", "veth", "peer", "name", veth_b,
                "netns", rooms_ns_});
            in(program_ns_, {"ip", "link", "set", "lo", "up"});
            in(program_ns_, {"ip", "addr", "add", PROGRAM_IP + "/24", "dev", veth_a});
            in(program_ns_, {"ip", "link", "set", veth_a, "up"});
            in(program_ns_, {"ip", "route", "add", "default", "dev", veth_a});
            in(rooms_ns_, {"ip", "link", "set", "lo", "up"});
            for (std::size_t i = 0; i < rooms.size(); ++i)
                if (rooms[i].answers)
                    in(rooms_ns_, {"ip", "addr", "add", room_ip(i) + "/24", "dev", veth_b});
            in(rooms_ns_, {"ip", "link", "set", veth_b, "up"});
            in(rooms_ns_, {"ip", "route", "add", "default", "dev", veth_b});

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
                                            {"satellites", r.satellites}});
            }
            config_ = std::filesystem::temp_directory_path() / (program_ns_ + ".json");
            std::ofstream(config_) << cfg.dump();
            fake_ = util::spawn({"ip", "netns", "exec", rooms_ns_, "/usr/bin/python3",
                                 fake_script().string(), config_.string()});
            enter(program_ns_);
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
    const std::string& program_namespace() const { return program_ns_; }

    // The fake's record: calls, media requests, searches and each room's state.
    Json get() {
        sonos::Limits l;
        l.total = std::chrono::milliseconds(3000);
        l.max_bytes = 64u << 20;
        auto r = sonos::http_request("http://" + control_ip_ + ":1401/", "fake", l);
        return Json::parse(r.body);
    }
    void post(const Json& op) {
        sonos::Limits l;
        std::string body = op.dump();
        sonos::http_request("http://" + control_ip_ + ":1401/", "fake", l,
                            {{"Content-Type", "application/json"}}, &body);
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
    static void ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv);
    }
    static void in(const std::string& ns, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns};
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv);
    }
    static void run(const std::vector<std::string>& argv) {
        util::RunOptions o;
        o.timeout = std::chrono::seconds(20);
        auto r = util::run(argv, o);
        if (!r.ok()) throw std::runtime_error(argv[1] + " " + argv[2] + ": " + r.err);
    }

    // Beside this header's folder, so that benchmarks find it as tests do.
    static std::filesystem::path fake_script() {
        return std::filesystem::path(__FILE__).parent_path().parent_path() / "fakes" /
               "sonos_household.py";
    }

    static int original_ns() {
        static int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        return fd;
    }
    void enter(const std::string& ns) {
        original_ns();
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("setns " + ns);
        }
        ::close(fd);
        entered_ = true;
    }

    void teardown() {
        if (entered_) ::setns(original_ns(), CLONE_NEWNET);
        entered_ = false;
        if (fake_.pid() > 0) fake_.kill();
        std::error_code ec;
        if (!config_.empty()) std::filesystem::remove(config_, ec);
        for (const auto& ns : {program_ns_, rooms_ns_})
            if (!ns.empty()) {
                util::RunOptions o;
                o.timeout = std::chrono::seconds(20);
                try {
                    util::run({"ip", "netns", "del", ns}, o);
                } catch (const std::exception&) {
                }
            }
    }

    // Namespaces of runs whose process is gone.
    static void remove_stale() {
        static bool done = false;
        if (done) return;
        done = true;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind("elvs", 0) != 0) continue;
            auto x = name.find('x');
            if (x == std::string::npos) continue;
            pid_t pid = 0;
            try {
                pid = std::stoi(name.substr(4, x - 4));
            } catch (const std::exception&) {
                continue;
            }
            if (pid == ::getpid() || ::kill(pid, 0) == 0) continue;
            util::RunOptions o;
            o.timeout = std::chrono::seconds(20);
            try {
                util::run({"ip", "netns", "del", name}, o);
            } catch (const std::exception&) {
            }
        }
    }

    std::string program_ns_, rooms_ns_;
    std::string control_ip_ = room_ip(0);
    std::filesystem::path config_;
    util::Child fake_;
    bool entered_ = false;
};

}  // namespace elvoria::testing
