/*
 * Starts the program as a child process, trades the code it writes to nogui.txt for a token, then
 * sends calls to it over HTTP with that token. The constructor does the start and the pairing, and
 * records either one failing in `failure`, so a test checks that field before its first call.
 * Requests go through post(), which runs curl and hands back the body as text for the caller to
 * parse. The destructor stops the child.
 */
#pragma once
// The real program in --nogui mode on a data folder of its own, paired as a phone.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::testing {

// curl's body, or empty when it got no answer within `seconds`.
inline std::string post(int port, const std::string& path, const Json& body,
                        const std::string& token = "", int seconds = 20) {
    // "--noproxy *" keeps a proxy set in the environment from taking requests meant for the
    // loopback address.
    std::vector<std::string> argv{"curl",      "-s",         "--noproxy",
                                  "*",         "--max-time", std::to_string(seconds),
                                  "-X",        "POST",       "--data-binary",
                                  body.dump(), "-H",         "Content-Type: application/json"};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    util::RunOptions o;
    // Ten seconds more than curl's own limit, so curl normally gives up first and ends by itself.
    o.timeout = std::chrono::seconds(seconds + 10);
    return util::run(argv, o).out;
}

struct Service {
    util::Child child;
    int remote_port = 0;
    std::string token;
    std::string failure;  // empty once started and paired

    // `settings` go into config.json beside private ports.
    Service(const std::filesystem::path& base, const std::string& lang,
            const Json& settings = Json::object()) {
        using namespace std::chrono_literals;
        const std::filesystem::path data = base / "Elvoria";
        remote_port = free_port();
        Json config = settings;
        // Set after `settings` is copied, so these ports replace any given there.
        config["remote_port"] = remote_port;
        config["port"] = free_port();
        write_text(data / "config.json", config.dump());
        util::SpawnOptions o;
        o.env = {{"XDG_DATA_HOME", base.string()},
                 {"ELVORIA_NO_UADE", "1"},
                 {"ELVORIA_LANG", lang},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""}};
        // The wait below takes this file as the sign of a start. One left by an earlier run on the
        // same base would end the wait at once and give an old code.
        std::filesystem::remove(data / "nogui.txt");
        child = util::spawn({PROGRAM, "--nogui"}, o);
        if (!wait_for(
                [&] { return std::filesystem::exists(data / "nogui.txt") || !child.running(); },
                30s) ||
            !child.running()) {
            failure = "the program did not start";
            return;
        }
        const std::string text = read_text(data / "nogui.txt");
        const std::string code = pairing_code(text);
        const std::string answer =
            post(remote_port, "/remote/pair", {{"code", code}, {"name", "t"}});
        // Parsing without exceptions turns an empty or broken answer into a discarded value, which
        // is no object and so ends up in `failure`.
        Json paired = Json::parse(answer, nullptr, false);
        if (!paired.is_object() || !paired.contains("token")) {
            failure = "pairing failed: " + answer;
            return;
        }
        token = paired["token"];
    }
    // A phone's call; discarded JSON when no answer came.
    Json call(const std::string& method, const Json& args = Json::array(), int seconds = 20) {
        return Json::parse(post(remote_port, "/remote/rpc/" + method, args, token, seconds),
                           nullptr, false);
    }
    Json init() { return call("init"); }
    ~Service() {
        using namespace std::chrono_literals;
        if (child.pid() > 0 && child.running()) {
            ::kill(child.pid(), SIGTERM);
            // SIGTERM leaves the program ten seconds to close by itself before it is killed.
            if (!wait_for([&] { return !child.running(); }, 10s)) child.kill();
        }
    }
};

}  // namespace elvoria::testing
