// outputs_discover and the output_* methods on a real library and media server, with
// devices that record what they are given.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/outputs/cast/cast.hpp"
#include "elvoria/outputs/dlna/dlna_output.hpp"
#include "elvoria/outputs/linkplay/linkplay.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/remote/pairing.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/outputs/fake_renderer.hpp"
#include "tests/outputs/library_fixture.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::TempDir;

namespace {

// Each accepted play and each command is appended here, so a test reads back what the API sent
// after the call returns. The grouping methods are not overridden, so those calls get the base
// Output's answer.
class Recorder : public outputs::Output {
  public:
    Recorder(std::string id, std::string name, std::string kind)
        : Output(std::move(id), std::move(name), "127.0.0.1", "Acme"), kind_(std::move(kind)) {}
    std::string kind() const override { return kind_; }
    // The failure hook runs before anything is recorded and outside the lock, so a play that
    // throws leaves played as it was.
    void play(const outputs::Media& media) override {
        if (failure) failure();
        std::lock_guard lock(mutex);
        played.push_back(media);
    }
    // The command is stored before any throw, so a refused stop still counts as an attempt; the
    // release test relies on that when it expects three stops. An unset failure hook lets "rewind"
    // reach unknown_command, whose error is then the one reported.
    void command(const std::string& cmd, const Json& value) override {
        std::lock_guard lock(mutex);
        commands.push_back(Json{cmd, value});
        if (cmd == "stop" && refuse_stop) throw std::runtime_error("DLNA Stop : erreur 501");
        if (failure) failure();
        if (cmd == "rewind") outputs::unknown_command(cmd);
    }
    // A fixed answer, so a test can compare what output_state returns with it field by field.
    Json state() override {
        if (failure) failure();
        return Json{{"state", "playing"}, {"position", 3.0}, {"ended", false}};
    }

    // Taken while played and commands are written, as plays may arrive from two threads. Tests
    // read both without it, once the calls that write them have returned.
    std::mutex mutex;
    std::vector<outputs::Media> played;
    std::vector<Json> commands;
    bool refuse_stop = false;
    std::function<void()> failure;  // thrown from play, command and state

  private:
    std::string kind_;
};

// Members are destroyed in reverse order, so api goes before the media server, library and config
// it was built from, and the temporary directory goes last. Keep that order when adding members.
struct OutputMethods : ::testing::Test {
    TempDir dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;
    std::shared_ptr<Recorder> dlna = std::make_shared<Recorder>("dlna:uuid:1", "Den", "dlna");
    std::shared_ptr<Recorder> airplay =
        std::make_shared<Recorder>("airplay:AA", "attic", "airplay");
    // Further devices the next discovery finds.
    outputs::Devices extra;
    std::shared_ptr<outputs::Outputs> registry;
    // Runs inside the warm link after the track id is logged. A test may replace it to hold a play
    // halfway through its preparation.
    std::function<void(const Json&)> warm = [](const Json&) {};
    // Two output_play calls may warm tracks at the same time from different threads, so the push
    // into warmed is locked.
    std::mutex warmed_mutex;
    std::vector<std::int64_t> warmed;

    void SetUp() override {
        config = std::make_unique<Config>(dir / "config.json");
        // The files exist on disk with 4000 filler bytes but hold no real audio; what tells the
        // tracks apart is their name and their library row.
        auto file = [&](const std::string& name) {
            std::ofstream(dir / name) << std::string(4000, 'x');
            return dir / name;
        };
        // Tracks 2 and 3 are both FLAC and differ in their last two values, 96000 and 24 against
        // 44100 and 16. The play test expects a /compat/ address for the first and a plain /track/
        // address for the second.
        lib = elvoria::testing::make_library(
            dir / "library.db", {{1, file("a.mp3"), "First & last", 200.5},
                                 {2, file("hi.flac"), "Hi", 60, "audio", "FLAC", 96000, 24},
                                 {3, file("cd.flac"), "Cd", 60, "audio", "FLAC", 44100, 16}});
        auto* l = lib.get();
        // The lookup captures the bare library pointer, so lib has to outlive the server.
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, nullptr, dir / "web");
        media->start();
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
        outputs::Family family;
        family.key = "dlna";
        // One family returns both recorders whatever its key, since a device states its own kind.
        // The registry gets the same shared objects the tests hold, so what it plays shows up in
        // dlna and airplay directly.
        family.discover = [this](double) {
            outputs::Devices found{dlna, airplay};
            found.insert(found.end(), extra.begin(), extra.end());
            return found;
        };
        // Fails at each discovery, so the tests also show that one family's error does not hide
        // the devices of another.
        outputs::Family broken;
        broken.key = "heos";
        broken.discover = [](double) -> outputs::Devices {
            throw std::runtime_error("hors ligne");
        };
        registry = std::make_shared<outputs::Outputs>(std::vector<outputs::Family>{family, broken});
        api::Api::OutputLinks links;
        // The lock covers the push alone and is released before the hook runs. If it were held, a
        // hook that blocks on track 2 would also stop the quick play of track 1 at its own push,
        // and the overtaking test would hang.
        links.warm = [this](const Json& t) {
            {
                std::lock_guard lock(warmed_mutex);
                warmed.push_back(t["id"].get<std::int64_t>());
            }
            warm(t);
        };
        // A fixed address whatever the argument, so addresses built through this link stand apart
        // from those on 127.0.0.1.
        links.towards = [](const std::string&) { return std::string("10.9.8.7"); };
        api->attach_outputs(registry, links);
    }
    // Stops the server while the library its lookup reads still exists.
    void TearDown() override { media->stop(); }
    Json call(const std::string& m, Json args = Json::array()) { return api->call(m, args); }
    // The start of each media address a device on the network is given. Port and token are read
    // from the running server, so this works only after SetUp has started it.
    std::string base() const {
        return "http://10.9.8.7:" + std::to_string(media->port()) + "/m/" + media->token();
    }
};

TEST_F(OutputMethods, EveryOutputMethodIsExposedAndOpenToPhones) {
    int n = 0;
    // The prefix test takes in outputs_discover as well as the output_* names.
    for (const auto& m : api->methods())
        if (m.rfind("output", 0) == 0) {
            ++n;
            EXPECT_TRUE(remote::is_remote_method(m)) << m;
        }
    // The exact count keeps the loop from passing on no match at all, and has to be updated when
    // an output method is added or removed.
    EXPECT_EQ(n, 9);
}

TEST_F(OutputMethods, DiscoveryListsDevicesAndFamilyErrors) {
    Json r = call("outputs_discover");
    ASSERT_EQ(r["devices"].size(), 2u) << r.dump();
    // The family's own words go to the debug log.
    EXPECT_EQ(r["errors"], Json({{"heos", "la recherche n'a pas abouti"}}));
    // Plain byte order would put "Den" first, since a capital D sorts before a small a; folding
    // the case puts "attic" ahead.
    EXPECT_EQ(r["devices"][0]["kind"], "airplay") << "sorted by case-folded name";
}

TEST_F(OutputMethods, PlayBuildsTheMediaRecordForTheDevice) {
    call("outputs_discover");
    // An empty url or mime means the device gets none, as for the airplay recorder. The warms flag
    // also picks the host expected in the PCM address.
    struct Case {
        std::string uid;
        std::int64_t track;
        std::optional<std::string> url;
        std::optional<std::string> mime;
        bool warms;
    } cases[] = {
        {"dlna:uuid:1", 1, "/track/1.mp3", "audio/mpeg", true},
        {"dlna:uuid:1", 2, "/compat/2.flac", "audio/flac", true},
        {"dlna:uuid:1", 3, "/track/3.flac", "audio/flac", true},
        {"airplay:AA", 1, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Emptied each turn, so the check below sees only the ids this play warmed.
        warmed.clear();
        // The start position is sent as the string "30" and must reach the device as the number
        // 30.
        ASSERT_EQ(call("output_play", {c.uid, c.track, "30"}), Json::object()) << c.track;
        auto& device = c.uid == "airplay:AA" ? *airplay : *dlna;
        const outputs::Media m = device.played.back();
        EXPECT_EQ(m.url, c.url ? std::optional(base() + *c.url) : std::nullopt) << c.track;
        EXPECT_EQ(m.mime, c.mime) << c.track;
        EXPECT_EQ(warmed,
                  c.warms ? std::vector<std::int64_t>{c.track} : std::vector<std::int64_t>{});
        EXPECT_DOUBLE_EQ(m.position, 30);
        std::string pcm_host = c.warms ? "http://10.9.8.7:" : "http://127.0.0.1:";
        // The offset is cut down to whole seconds, not rounded: 42.9 on track 1 gives
        // /pcm/1/42.wav.
        EXPECT_EQ(m.url_at(42.9), pcm_host + std::to_string(media->port()) + "/m/" +
                                      media->token() + "/pcm/" + std::to_string(c.track) +
                                      "/42.wav");
    }
    // The first play the dlna recorder kept is that of track 1, whose title, duration and cover
    // are checked here.
    const outputs::Media first = dlna->played.front();
    EXPECT_EQ(first.title, "First & last");
    EXPECT_EQ(first.artist, "Art");
    EXPECT_EQ(first.album, "Alb");
    EXPECT_DOUBLE_EQ(first.duration, 200.5);
    ASSERT_TRUE(first.cover);
    EXPECT_EQ(first.cover->rfind(base() + "/cover/", 0), 0u) << *first.cover;

    // With the third argument left out, playback starts at 0.
    call("output_play", {"dlna:uuid:1", 1});
    EXPECT_DOUBLE_EQ(dlna->played.back().position, 0);
    std::size_t before = dlna->played.size();
    // Neither an id missing from the library nor an unknown device may reach a recorder, which the
    // unchanged count below confirms.
    EXPECT_EQ(call("output_play", {"dlna:uuid:1", 99}), Json({{"error", "Aucun titre à lire"}}));
    EXPECT_EQ(call("output_play", {"dlna:gone", 1}),
              Json({{"error", "Appareil introuvable, relancez la recherche."}}));
    EXPECT_EQ(dlna->played.size(), before);
}

// The older play is held in the warm hook while a newer one runs to its end. For the same device
// the older one must give way and answer overtaken; for another device both go through.
TEST_F(OutputMethods, ANewerPlayForTheSameDeviceWinsAndOneForAnotherDoesNot) {
    auto slow_device = std::make_shared<Recorder>("dlna:uuid:2", "Hall", "dlna");
    extra = {slow_device};
    call("outputs_discover");
    struct Case {
        const char* then_uid;  // the device of the second, quick request
        Json slow_answer;
        const char* slow_device_plays;  // the title it is left with
    } cases[] = {
        {"dlna:uuid:2", Json{{"overtaken", true}}, "First & last"},
        {"dlna:uuid:1", Json::object(), "Hi"},
        {"airplay:AA", Json::object(), "Hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then_uid);
        slow_device->played.clear();
        // A promise can be set once, so each turn needs new ones. For the same reason track 2 may
        // be warmed only once per turn: a second set_value would throw.
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        // Track 2 is slow to prepare (a conversion, a new copy); track 1 is at hand.
        warm = [&](const Json& t) {
            if (t["id"] == 2) {
                entered.set_value();
                released.wait();
            }
        };
        auto slow = std::async(std::launch::async, [&] {
            return call("output_play", {"dlna:uuid:2", 2});
        });
        // Once this returns, the slow request has been accepted and is waiting in the hook, so the
        // call below is surely the newer one.
        entered.get_future().wait();
        EXPECT_EQ(call("output_play", {c.then_uid, 1}), Json::object());
        // Released only after the quick play has answered, which fixes the order of the two
        // without any sleep.
        release.set_value();
        EXPECT_EQ(slow.get(), c.slow_answer);
        // The hook refers to this turn's promises, so it is replaced before they go out of scope,
        // and after slow.get() has shown that the other thread is done.
        warm = [](const Json&) {};
        // Played once: nothing plays twice, nor the older track after the newer.
        ASSERT_EQ(slow_device->played.size(), 1u);
        EXPECT_EQ(slow_device->played[0].title, c.slow_device_plays);
    }
}

TEST_F(OutputMethods, ARendererBackOnAnotherPortIsReachedThereAndADeadOneIsNamed) {
    // The language is shared by the whole process. The destructor restores it even when a failed
    // ASSERT leaves the test early.
    struct LangGuard {
        const char* saved = i18n::LANG.load();
        ~LangGuard() { i18n::LANG.store(saved); }
    } guard;
    // Both outputs carry the same udn and name and differ only in the control address, so the
    // second stands for the same device on a new port, under the same id "dlna:uuid:back".
    auto renderer = [](const elvoria::testing::FakeRenderer& fake) {
        outputs::dlna::RendererInfo info;
        info.udn = "uuid:back";
        info.name = "Kitchen";
        info.host = "127.0.0.1";
        info.avt = {"urn:schemas-upnp-org:service:AVTransport:1", fake.url("/ctl/avt")};
        return std::make_shared<outputs::dlna::DlnaOutput>(info);
    };
    auto before = std::make_unique<elvoria::testing::FakeRenderer>(Json::object());
    extra = {renderer(*before)};
    call("outputs_discover");
    ASSERT_EQ(call("output_play", {"dlna:uuid:back", 1}), Json::object());
    EXPECT_EQ(before->calls("SetAVTransportURI").size(), 1u);

    // Restarted: it listens elsewhere, and until found again it cannot be reached.
    before->kill();
    elvoria::testing::FakeRenderer after(Json::object());
    // If the new renderer had received the old port, the dead address would answer and the cases
    // below would prove nothing.
    ASSERT_NE(after.url("/"), before->url("/"));
    struct Case {
        const char* lang;
        const char* method;
        Json args;
        const char* error;
    } cases[] = {
        {"fr", "output_play", {"dlna:uuid:back", 1}, "Enceinte Kitchen injoignable"},
        {"en", "output_play", {"dlna:uuid:back", 1}, "Speaker Kitchen not reachable"},
        {"fr", "output_state", {"dlna:uuid:back"}, "Enceinte Kitchen injoignable"},
        {"en", "output_command", {"dlna:uuid:back", "pause"}, "Speaker Kitchen not reachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.lang);
        i18n::LANG.store(c.lang);
        EXPECT_EQ(call(c.method, c.args), Json({{"error", c.error}}));
    }

    // The registry keeps the old address until this discovery puts the new output in its place
    // under the same id.
    extra = {renderer(after)};
    call("outputs_discover");
    EXPECT_EQ(call("output_play", {"dlna:uuid:back", 1}), Json::object());
    ASSERT_EQ(after.calls("SetAVTransportURI").size(), 1u);
    // The request body must carry the media server's address for the track, so the restarted
    // renderer can fetch it.
    EXPECT_NE(after.calls("SetAVTransportURI")[0]["body"].get<std::string>().find(base() +
                                                                                  "/track/1.mp3"),
              std::string::npos);
}

TEST_F(OutputMethods, ADeviceOfAnyFamilyThatDoesNotAnswerIsNamed) {
    // Nothing listens on port 1 of the loopback.
    auto cast = std::make_shared<outputs::cast::CastOutput>("dead", "Salon", "127.0.0.1", "", 1);
    outputs::dlna::RendererInfo info;
    info.udn = "uuid:lp";
    info.name = "Cuisine";
    info.host = "127.0.0.1";
    info.avt = {"urn:schemas-upnp-org:service:AVTransport:1", "http://127.0.0.1:1/ctl"};
    // Both ports are set to 1 as well, so whichever one LinkPlay tries first gets no answer.
    auto linkplay = std::make_shared<outputs::linkplay::LinkPlayOutput>(
        info, Json{{"uuid", "lp"}, {"DeviceName", "Cuisine"}}, outputs::linkplay::Ports{1, 1});
    extra = {cast, linkplay};
    call("outputs_discover");
    struct Case {
        std::string uid;
        const char* method;
        const char* error;
    } cases[] = {
        {cast->id, "output_play", "Enceinte Salon injoignable"},
        {cast->id, "output_state", "Enceinte Salon injoignable"},
        {linkplay->id, "output_play", "Enceinte Cuisine injoignable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid + " " + c.method);
        // output_play also needs a track id, while output_state takes the device id alone.
        Json args = std::string(c.method) == "output_play" ? Json{c.uid, 1} : Json{c.uid};
        EXPECT_EQ(call(c.method, args), Json({{"error", c.error}}));
    }
}

TEST_F(OutputMethods, CommandsStateAndGroupingPassThrough) {
    call("outputs_discover");
    // The value is handed on as it came: the string "12" is not turned into a number on the way.
    EXPECT_EQ(call("output_command", {"dlna:uuid:1", "seek", "12"}), Json::object());
    EXPECT_EQ(dlna->commands.back(), Json({"seek", "12"}));
    EXPECT_EQ(call("output_state", {"dlna:uuid:1"}),
              Json({{"state", "playing"}, {"position", 3.0}, {"ended", false}}));
    for (const auto& [m, args] : std::vector<std::pair<std::string, Json>>{
             {"output_players", {"dlna:uuid:1"}},
             {"output_volumes", {"dlna:uuid:1"}},
             {"output_set_group", {"dlna:uuid:1", {"x"}}},
             {"output_set_member_volume", {"dlna:uuid:1", "x", 20}}})
        EXPECT_EQ(call(m, args), Json({{"error", "pas de groupes sur cet appareil"}})) << m;
    EXPECT_EQ(call("output_state", {"cast:nope"}),
              Json({{"error", "Appareil introuvable, relancez la recherche."}}));
}

// Counts attempts, including those the recorder refused, as each comparison adds 0 or 1.
std::size_t stops(Recorder& r) {
    std::size_t n = 0;
    for (const auto& c : r.commands) n += c[0] == "stop";
    return n;
}

// The stop count traces what is still active: 0 after an empty release, 1 after a named one, 2
// after the refused one and 3 after shutdown.
TEST_F(OutputMethods, ReleaseForgetsTheActiveOutputAndShutdownStopsIt) {
    call("outputs_discover");
    call("output_play", {"dlna:uuid:1", 1});
    EXPECT_EQ(call("output_release", {""}), Json::object());
    EXPECT_EQ(stops(*dlna), 0u) << "an empty uid only forgets";
    api->shutdown();
    EXPECT_EQ(stops(*dlna), 0u) << "nothing active any more";

    call("output_play", {"dlna:uuid:1", 1});
    EXPECT_EQ(call("output_release", {"dlna:uuid:1"}), Json::object());
    EXPECT_EQ(stops(*dlna), 1u);
    // An unknown id is no error here, unlike in output_play and output_state.
    EXPECT_EQ(call("output_release", {"dlna:unknown"}), Json::object());

    call("output_play", {"dlna:uuid:1", 1});
    dlna->refuse_stop = true;
    EXPECT_EQ(call("output_release", {"dlna:uuid:1"}),
              Json({{"error", "Den a refusé la commande"}}));
    // The recorder still refuses, so this stop throws too; shutdown must absorb it and also forget
    // the output, or the second shutdown would bring a fourth stop.
    api->shutdown();
    EXPECT_EQ(stops(*dlna), 3u) << "the failed release left it active; shutdown stops it";
    api->shutdown();
    EXPECT_EQ(stops(*dlna), 3u);
}

}  // namespace

// Runtime errors thrown by a device are replaced by a sentence chosen by method: a failed play
// speaks of the track, while a failed command or state speaks of a refusal. SaidError text goes
// through unchanged.
TEST_F(OutputMethods, AFamilysFailureReadsInTheInterfaceLanguage) {
    const char* saved = i18n::LANG.load();
    call("outputs_discover");
    struct Case {
        const char* lang;
        std::function<void()> failure;
        std::string method;
        Json args;
        std::string error;
    } cases[] = {
        // A device's garbled reply or error code becomes one sentence naming it.
        {"en",
         [] { throw std::runtime_error("BluOS : réponse illisible"); },
         "output_play",
         {"dlna:uuid:1", 1},
         "Den could not play this track"},
        {"fr",
         [] { throw std::runtime_error("BluOS : réponse illisible"); },
         "output_play",
         {"dlna:uuid:1", 1},
         "Den n'a pas pu lire ce titre"},
        {"en",
         [] { throw std::runtime_error("LinkPlay : erreur HTTP 500"); },
         "output_command",
         {"dlna:uuid:1", "pause"},
         "Den refused the command"},
        {"en",
         [] { throw std::runtime_error("DLNA GetPositionInfo : réponse illisible"); },
         "output_state",
         {"dlna:uuid:1"},
         "Den refused the command"},
        // One the family worded itself passes as it is.
        {"en",
         [] { throw outputs::SaidError("Den is asleep"); },
         "output_state",
         {"dlna:uuid:1"},
         "Den is asleep"},
        {"en", nullptr, "output_volumes", {"dlna:uuid:1"}, "no groups on this device"},
        {"en", nullptr, "output_state", {"cast:nope"}, "Device not found, search again."},
        {"en", nullptr, "output_command", {"dlna:uuid:1", "rewind"}, "unknown command: rewind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.lang);
        i18n::LANG.store(c.lang);
        // Set on each turn, so a null entry also clears the failure of the case before; otherwise
        // "rewind" would report that one instead.
        dlna->failure = c.failure;
        EXPECT_EQ(call(c.method, c.args), Json({{"error", c.error}}));
    }
    dlna->failure = nullptr;
    i18n::LANG.store("en");
    // Family errors are worded when discovery is called, so the same broken family now reads in
    // English.
    EXPECT_EQ(call("outputs_discover")["errors"], Json({{"heos", "the search did not succeed"}}));
    i18n::LANG.store(saved);
}
