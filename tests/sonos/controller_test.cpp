// The fake household driven by a Sonos controller nobody here wrote (@svrooij/sonos from
// npm) inside the test's network namespaces, and the service descriptions it publishes:
// what that library expects of real players, the fake must do.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "elvoria/sonos/http.hpp"
#include "tests/sonos/household.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::FakeRoom;
using elvoria::testing::Household;
using elvoria::testing::TempDir;

namespace {

// Fixed at build time, so the script and its modules are found from any working directory.
const std::filesystem::path SOURCE = ELVORIA_SOURCE_DIR;

std::string fetch(const std::string& url) {
    sonos::Limits l;
    auto r = sonos::http_request(url, "fake", l);
    // Throwing names the URL and status in the test's output, where an error page passed on would
    // only show up as odd XML.
    if (r.status != 200) throw std::runtime_error(url + " answered " + std::to_string(r.status));
    return r.body;
}

// A missing child is a null node whose text is empty, so calls can be chained without checks; the
// comparisons in the test catch the empty string.
pugi::xml_node child(pugi::xml_node n, const char* name) {
    return n.child(name);
}

}  // namespace

TEST(SonosController, SvrooijSonosDrivesTheHousehold) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    if (!util::find_on_path("node") ||
        !std::filesystem::exists(SOURCE / "tests/e2e/node_modules/@svrooij/sonos"))
        GTEST_SKIP() << "node or @svrooij/sonos (npm ci in tests/e2e) missing";
    TempDir dir;
    // Filler, not real audio: nothing in these bytes gives the title "Deux" or the 30 seconds
    // checked further down.
    std::ofstream(dir / "1.mp3") << std::string(70000, 'a');
    std::ofstream(dir / "2.mp3") << std::string(70000, 'b');
    Household house({FakeRoom("RINCON_000E58A0000101400", "Salon"),
                     FakeRoom("RINCON_000E58A0000201400", "Cuisine")});
    // The tracks, served on the program's side, where the controller runs.
    util::SpawnOptions so;
    // Standard output tells when the server is ready, and standard error why it is not.
    so.capture_stdout = true;
    so.capture_stderr = true;
    // -u turns off Python's output buffering; otherwise the "Serving" line could sit in the buffer
    // of a piped process and the wait below would run to its end.
    auto files = util::spawn({"ip", "netns", "exec", house.program_namespace(), "/usr/bin/python3",
                              "-u", "-m", "http.server", "8090", "--bind",
                              elvoria::testing::PROGRAM_IP, "--directory", dir.path().string()},
                             so);
    std::string seen;
    // Polls in steps of 100 ms so that the 20-second deadline is still checked while nothing
    // arrives. The text is gathered in seen because the word may come split over two reads.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         seen.find("Serving") == std::string::npos && std::chrono::steady_clock::now() < end;) {
        pollfd p{files.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        auto got = ::read(files.stdout_fd(), buf, sizeof buf);
        // End of output means the file server has exited, so waiting longer is pointless.
        if (got <= 0) break;
        seen.append(buf, static_cast<std::size_t>(got));
    }
    if (seen.find("Serving") == std::string::npos) {
        char buf[4096];
        auto got = ::read(files.stderr_fd(), buf, sizeof buf);
        FAIL() << seen << std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    const std::string media = "http://" + elvoria::testing::PROGRAM_IP + ":8090";

    util::RunOptions o;
    o.timeout = std::chrono::seconds(90);
    auto r = util::run({"ip", "netns", "exec", house.program_namespace(), "env",
                        "SONOS_LISTENER_HOST=" + elvoria::testing::PROGRAM_IP, "node",
                        (SOURCE / "tests/sonos/sonos_controller.mjs").string(), media},
                       o);
    // Stopped before the first assertion on the results, since a failing ASSERT leaves the test at
    // once.
    files.kill();
    // The script's output is read as one JSON object a line, filed under its "step"; a step
    // printed twice keeps the later one.
    std::map<std::string, Json> s;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that is not JSON gives a discarded value, which is_object()
        // turns away, so stray log lines do no harm.
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("step")) s[j["step"].get<std::string>()] = j;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // Found by SSDP inside the namespaces, with the model its server header names.
    EXPECT_EQ(s["discovered"]["model"], "ZPS12");
    // Either room may be the one discovery reports, so both addresses are accepted.
    std::set<std::string> hosts{elvoria::testing::room_ip(0), elvoria::testing::room_ip(1)};
    EXPECT_TRUE(hosts.count(s["discovered"]["host"].get<std::string>()));
    std::set<std::string> rooms;
    for (const auto& room : s["topology"]["rooms"]) rooms.insert(room["name"].get<std::string>());
    EXPECT_EQ(rooms, (std::set<std::string>{"Salon", "Cuisine"}));
    // The first events hold the room's state.
    EXPECT_EQ(s["subscribed"]["heard"], true);
    EXPECT_EQ(s["subscribed"]["volume"], 20);
    // Join and leave, each seen in the answers and in the topology events.
    EXPECT_EQ(s["joined"]["heard"], true);
    // Compared as an array, so the order of the names counts.
    EXPECT_EQ(s["joined"]["group"], Json({"Cuisine", "Salon"}));
    EXPECT_EQ(s["group volume"]["volume"], 40);
    EXPECT_EQ(s["left"]["heard"], true);
    // Two rooms in two groups: each stands alone again.
    EXPECT_EQ(s["left"]["groups"], 2);
    EXPECT_EQ(s["volume"]["volume"], 30);
    EXPECT_EQ(s["volume"]["heard"], true);
    EXPECT_EQ(s["tone"]["bass"], 3);
    EXPECT_EQ(s["tone"]["treble"], -2);
    EXPECT_EQ(s["tone"]["loudness"], false);
    EXPECT_EQ(s["tone"]["heard"], true);
    // Queue positions count from 1: the two tracks are numbers 1 and 2, which is why track 2 below
    // goes with 2.mp3.
    EXPECT_EQ(s["queued"]["FirstTrackNumberEnqueued"], 1);
    EXPECT_EQ(s["queued"]["NumTracksAdded"], 2);
    EXPECT_EQ(s["queued"]["NewQueueLength"], 2);
    // The queue played from its second track, sought, and told in answers and events.
    const Json& p = s["playing"];
    EXPECT_EQ(p["heard"], true);
    EXPECT_EQ(p["state"], "PLAYING");
    EXPECT_EQ(p["track"], 2);
    EXPECT_EQ(p["uri"], media + "/2.mp3");
    EXPECT_EQ(p["title"], "Deux");
    EXPECT_EQ(p["duration"], "0:00:30");
    // Playback may have moved on since the seek, so this is a lower bound. Comparing text works
    // because the times have the same width: "0:00:07" sorts after "0:00:05".
    EXPECT_GE(p["rel"].get<std::string>(), "0:00:05");
    EXPECT_EQ(p["tracks"], 2);
    // The queue belongs to Salon, the first room of the household, whose id it carries.
    EXPECT_EQ(p["current"], "x-rincon-queue:RINCON_000E58A0000101400#0");
    EXPECT_EQ(p["medium"], "NETWORK");
    // The same facts as told by events, checked apart from the answers above because one can be
    // right while the other is stale.
    EXPECT_EQ(p["eventTrack"], media + "/2.mp3");
    EXPECT_EQ(p["eventTitle"], "Deux");
    EXPECT_EQ(p["eventTracks"], 2);
    EXPECT_EQ(s["paused"]["heard"], true);

    // Every event the household sent was taken, and none had an empty LastChange.
    Json record = house.get();
    // Without this, an empty record would let the loop below pass with nothing checked.
    ASSERT_FALSE(record["events"].empty());
    std::set<std::string> services;
    for (const auto& e : record["events"]) {
        services.insert(e["service"].get<std::string>());
        EXPECT_EQ(e["status"], 200) << e.dump();
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(e["body"].get<std::string>().c_str())) << e.dump();
        for (auto prop : doc.document_element().children()) {
            // The value of LastChange is itself an XML document, escaped as text. The first parse
            // undoes the escaping and the second reads the result; properties without it are
            // passed over.
            auto change = prop.child("LastChange");
            if (!change) continue;
            pugi::xml_document inner;
            ASSERT_TRUE(inner.load_string(change.text().get())) << e.dump();
            // An InstanceID with nothing inside would be an event that reports no change.
            EXPECT_TRUE(inner.document_element().child("InstanceID").first_child()) << e.dump();
        }
    }
    // Equality of sets fails both for a service that sent nothing and for one that should not
    // appear.
    EXPECT_EQ(services,
              (std::set<std::string>{"AVTransport", "RenderingControl", "ZoneGroupTopology"}));
    // The room's subscriptions ended when the controller let go of its events (the
    // library may subscribe to the topology twice at once, and keep one).
    for (const auto& sub : record["subscriptions"])
        EXPECT_EQ(sub["service"], "ZoneGroupTopology") << sub.dump();
}

// Each service's description: every argument stands for a state variable the service
// declares, and those of the actions we call are the ones real players name.
TEST(SonosController, ServiceDescriptionsNameTheirStateVariables) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    Household house({FakeRoom("RINCON_000E58A0000101400", "Salon")});
    const std::string base = "http://" + elvoria::testing::room_ip(0) + ":1400";
    pugi::xml_document description;
    ASSERT_TRUE(description.load_string(fetch(base + "/xml/device_description.xml").c_str()));
    // For example, related["RenderingControl"]["SetVolume.DesiredVolume"] is "Volume".
    std::map<std::string, std::map<std::string, std::string>> related;  // service: action.arg
    std::size_t services = 0;
    for (auto service : description.select_nodes("//service")) {
        auto node = service.node();
        std::string type = child(node, "serviceType").text().get();
        // For "urn:schemas-upnp-org:service:AVTransport:1" the search starts before the last colon
        // and finds the one ahead of the name, leaving "AVTransport:1"; the next line cuts the
        // version off. This relies on a version of one digit.
        std::string name = type.substr(type.rfind(':', type.size() - 3) + 1);
        name = name.substr(0, name.find(':'));
        pugi::xml_document scpd;
        // The path is appended to base as it stands, so it has to begin with a slash.
        ASSERT_TRUE(scpd.load_string(fetch(base + child(node, "SCPDURL").text().get()).c_str()))
            << type;
        ++services;
        std::set<std::string> declared;
        for (auto v : scpd.select_nodes("//stateVariable/name"))
            declared.insert(v.node().text().get());
        for (auto a : scpd.select_nodes("//action")) {
            std::string action = child(a.node(), "name").text().get();
            // An action without an argument list gives an empty range and is passed over.
            for (auto arg : a.node().child("argumentList").children("argument")) {
                std::string var = child(arg, "relatedStateVariable").text().get();
                // EXPECT lets the loop go on, so one run lists every undeclared variable.
                EXPECT_TRUE(declared.count(var)) << name << " " << action << " " << var;
                related[name][action + "." + child(arg, "name").text().get()] = var;
            }
        }
    }
    // A service dropped from the device description would otherwise leave its descriptions
    // unchecked without a word.
    EXPECT_EQ(services, 4u);
    // Pairs are spelled out because the names often differ: RelTime stands for
    // RelativeTimePosition.
    struct Case {
        const char* service;
        const char* argument;
        const char* variable;
    } cases[] = {
        {"RenderingControl", "SetVolume.DesiredVolume", "Volume"},
        {"RenderingControl", "GetVolume.CurrentVolume", "Volume"},
        {"RenderingControl", "SetBass.DesiredBass", "Bass"},
        {"RenderingControl", "SetLoudness.DesiredLoudness", "Loudness"},
        {"AVTransport", "GetTransportInfo.CurrentTransportState", "TransportState"},
        {"AVTransport", "Seek.Unit", "A_ARG_TYPE_SeekMode"},
        {"AVTransport", "Seek.Target", "A_ARG_TYPE_SeekTarget"},
        {"AVTransport", "SetPlayMode.NewPlayMode", "CurrentPlayMode"},
        {"AVTransport", "GetPositionInfo.RelTime", "RelativeTimePosition"},
        {"AVTransport", "SetAVTransportURI.CurrentURI", "AVTransportURI"},
        {"GroupRenderingControl", "SetGroupVolume.DesiredVolume", "GroupVolume"},
        {"ZoneGroupTopology", "GetZoneGroupState.ZoneGroupState", "ZoneGroupState"},
    };
    // An action or argument that was not described reads as an empty string here, so it fails the
    // comparison by name.
    for (const auto& c : cases)
        EXPECT_EQ(related[c.service][c.argument], c.variable) << c.service << " " << c.argument;
}
