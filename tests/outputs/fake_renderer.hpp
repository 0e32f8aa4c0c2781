#pragma once
// The fake renderer of tests/fakes on a loopback port: description documents from the
// test, SOAP answers from a small transport state, every request recorded.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elvoria/outputs/dlna/http.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::testing {

class FakeRenderer {
  public:
    // `prefix` runs it elsewhere (`ip netns exec` a namespace), on the config's "bind".
    explicit FakeRenderer(const Json& config, const std::vector<std::string>& prefix = {})
        : host_(config.value("bind", std::string("127.0.0.1"))) {
        std::ofstream(dir_ / "config.json") << config.dump();
        std::vector<std::string> argv = prefix;
        for (std::string a : {std::string("/usr/bin/python3"), script().string(),
                              (dir_ / "config.json").string(), (dir_ / "port").string()})
            argv.push_back(a);
        child_ = util::spawn(argv);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(dir_ / "port")) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("fake renderer");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream(dir_ / "port") >> port_;
    }
    ~FakeRenderer() {
        if (child_.pid() > 0) child_.kill();
    }
    FakeRenderer(const FakeRenderer&) = delete;
    FakeRenderer& operator=(const FakeRenderer&) = delete;

    std::string url(const std::string& path) const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }
    Json state() const {
        return Json::parse(outputs::dlna::http_fetch(url("/_state"), 5, 64u << 20).body);
    }
    void set(const Json& values) const {
        std::string body = values.dump();
        outputs::dlna::http_fetch(url("/_state"), 5, 1 << 20, {}, &body);
    }
    // Recorded SOAP calls, by action when one is given.
    std::vector<Json> calls(const std::string& action = "") const {
        std::vector<Json> out;
        const Json all = state();
        for (const auto& c : all["calls"])
            if (c.contains("action") && (action.empty() || c["action"] == action)) out.push_back(c);
        return out;
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c["action"]);
        return out;
    }
    std::vector<std::string> gets() const {
        std::vector<std::string> out;
        const Json all = state();
        for (const auto& c : all["calls"])
            if (c.contains("get")) out.push_back(c["get"]);
        return out;
    }
    int port() const { return port_; }
    void kill() { child_.kill(); }

  private:
    static std::filesystem::path script() {
        return std::filesystem::path(ELVORIA_SOURCE_DIR) / "tests" / "fakes" / "upnp_renderer.py";
    }
    std::string host_;
    TempDir dir_;
    util::Child child_;
    int port_ = 0;
};

// A renderer description: services as (type, control URL) pairs inside the root device.
inline std::string description(const std::string& udn, const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& services,
                               const std::string& manufacturer = "Acme",
                               const std::string& extra = "") {
    std::string list;
    for (const auto& [type, control] : services)
        list += "<service><serviceType>" + type +
                "</serviceType><serviceId>x</serviceId>"
                "<controlURL>" +
                control + "</controlURL></service>";
    // Values are inserted as they are, so an ampersand in a name must already be written as an
    // entity. `extra` lands after the root device closes but still inside the root element.
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major></specVersion><device>"
           "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
           "<friendlyName>" +
           name + "</friendlyName><manufacturer>" + manufacturer +
           "</manufacturer><modelName>Box 2</modelName><UDN>" + udn + "</UDN><serviceList>" + list +
           "</serviceList></device>" + extra + "</root>";
}

inline const std::string AVT1 = "urn:schemas-upnp-org:service:AVTransport:1";
inline const std::string RC1 = "urn:schemas-upnp-org:service:RenderingControl:1";

}  // namespace elvoria::testing
