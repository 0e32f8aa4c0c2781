#pragma once
// A Python fake device from tests/fakes, started with a JSON configuration written into
// the test's folder; it prints "ready PORT" once listening. Killed on destruction.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"

namespace elvoria::testing {

class FakeDevice {
  public:
    // `prefix`: the command that runs the fake elsewhere ("ip netns exec NS").
    FakeDevice(const std::string& script, const Json& config, const std::filesystem::path& dir,
               std::vector<std::string> prefix = {}) {
        static int n = 0;
        config_path_ = dir / (script + "." + std::to_string(n++) + ".json");
        log_ = config_path_.string() + ".log";
        Json c = config;
        c["log"] = log_;
        std::ofstream(config_path_) << c.dump();
        prefix.push_back("python3");
        prefix.push_back(std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/" + script);
        prefix.push_back(config_path_.string());
        util::SpawnOptions o;
        o.capture_stdout = true;
        child_ = util::spawn(prefix, o);
        std::string seen;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{child_.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            auto got = ::read(child_.stdout_fd(), buf, sizeof buf);
            if (got <= 0) break;
            seen.append(buf, static_cast<std::size_t>(got));
            auto at = seen.find("ready ");
            if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
                std::istringstream words(seen.substr(at + 6));
                for (int p; words >> p;) ports_.push_back(p);
                port_ = ports_.empty() ? 0 : ports_[0];
                return;
            }
        }
        child_.kill();
        throw std::runtime_error("fake " + script + " did not start: " + seen);
    }
    ~FakeDevice() {
        if (child_.pid() > 0) child_.kill();
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    unsigned short port() const { return static_cast<unsigned short>(port_); }
    // Every port of the ready line, for fakes that serve more than one.
    unsigned short port(std::size_t i) const { return static_cast<unsigned short>(ports_.at(i)); }
    void kill() { child_.kill(); }
    // Where the fake logs, for a test that hands it to another process.
    const std::string& log_path() const { return log_; }
    // Every line the fake logged so far.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool logged(const std::string& line) const {
        for (const auto& l : log())
            if (l == line) return true;
        return false;
    }
    std::size_t count_prefix(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : log())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }

  private:
    std::filesystem::path config_path_;
    std::string log_;
    util::Child child_;
    int port_ = 0;
    std::vector<int> ports_;
};

// Polls `ok` every 50 ms for at most `wait`.
template <class F>
bool eventually(F ok, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

}  // namespace elvoria::testing
