// Chromecast: the CastV2 wire and status readers on hostile bytes, the device against a
// fake Chromecast over TLS on loopback, the faults a receiver can commit, and discovery
// through mDNS in network namespaces the test makes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>

#include "elvoria/core/i18n.hpp"
#include "elvoria/outputs/cast/cast.hpp"
#include "elvoria/outputs/cast/client.hpp"
#include "elvoria/outputs/cast/wire.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/mdns/link.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using namespace elvoria::outputs::cast;
using elvoria::testing::eventually;
using elvoria::testing::FakeDevice;
using elvoria::testing::FakeHttp;
using elvoria::testing::FakeRequest;
using elvoria::testing::FakeResponse;
using elvoria::testing::TempDir;

namespace {

// Tests the Chromecast client from the bottom up: first the frame and status readers on their own,
// then CastDevice::take fed messages with no connection, then whole CastOutput objects talking to
// a fake device process, and last discovery. The Cast fixture ties the later ones together:
// start() runs the fake, device() makes a client for the port it took, and track() points at a
// media server inside the test. Most checks look from both ends, at what state() tells the player
// and at what the fake logged, read through told() or count_prefix().
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Linux keeps one entry per thread of the process in this folder; the dot entries are the folder
// itself and its parent. A folder that cannot be opened gives 0.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

TEST(CastWire, MessagesSurviveTheirEncoding) {
    for (bool binary : {false, true}) {
        CastMessage m;
        m.source = "sender-0";
        m.destination = "web-7";
        m.name_space = NS_MEDIA;
        // The binary payload needs its explicit length, since it begins with a NUL and would
        // otherwise be taken as empty. The text one is 300 bytes because a length above 127 no
        // longer fits one varint byte: 300 is written as 0xAC 0x02.
        m.payload = binary ? std::string("\0\xff\x01", 3) : std::string(300, 'x');
        m.binary = binary;
        std::string frame = encode_frame(m);
        // The length in the header counts the body alone, so the whole frame is 4 bytes longer,
        // and the body handed to decode_message starts after those 4.
        auto n = frame_length(reinterpret_cast<const unsigned char*>(frame.data()));
        ASSERT_EQ(n + 4, frame.size());
        CastMessage back = decode_message(std::string_view(frame).substr(4));
        EXPECT_EQ(back.source, m.source);
        EXPECT_EQ(back.destination, m.destination);
        EXPECT_EQ(back.name_space, m.name_space);
        EXPECT_EQ(back.payload, m.payload);
        EXPECT_EQ(back.binary, binary);
    }
}

TEST(CastWire, DamagedBodiesAreRefused) {
    CastMessage m;
    m.name_space = NS_RECEIVER;
    m.payload = "{}";
    // A body known to be complete. The cases that append to it differ from it by the added bytes
    // alone, so a refusal can have no other cause.
    const std::string good = encode_message(m);
    // Each body breaks the rule its name gives. In "length past the end", for example, the string
    // claims 0x7f, that is 127 bytes, and a single one follows; in "wire type 3" the low three
    // bits of 0x4b are 3.
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"cut in a string", good.substr(0, good.size() - 1)},
        {"length past the end", bytes({0x22, 0x7f, 'a'})},
        {"endless varint", std::string(11, '\xff')},
        {"varint cut", bytes({0x08, 0x80})},
        {"no namespace", bytes({0x32, 0x02, '{', '}'})},
        {"no payload", bytes({0x22, 0x01, 'n'})},
        {"field zero", bytes({0x02, 0x00})},
        {"namespace as number", bytes({0x20, 0x01, 0x32, 0x00})},
        {"wire type 3", good + bytes({0x4b})},
        {"payload type 9", good + bytes({0x28, 0x09})},
        {"fixed32 cut", good + bytes({0x4d, 0x01})},
    };
    for (const auto& c : cases) EXPECT_THROW(decode_message(c.body), CastError) << c.what;
    // Unknown fields of every wire type are stepped over.
    EXPECT_NO_THROW(decode_message(good + bytes({0x48, 0x05, 0x51, 1, 2, 3, 4, 5, 6, 7, 8, 0x5d, 1,
                                                 2, 3, 4, 0x62, 0x01, 'z'})));
}

// The limit itself is allowed: 0, 1, 0, 0 read as a big-endian number is 65536 and passes, one
// more is refused. An empty body passes here too. The headers with the top bit set would turn
// negative if they were read as signed 32-bit numbers.
TEST(CastWire, LengthsAreBounded) {
    struct Case {
        std::initializer_list<int> header;
        bool ok;
    } cases[] = {
        {{0, 0, 0, 0}, true},     {{0, 1, 0, 0}, true},
        {{0, 1, 0, 1}, false},    {{0xff, 0xff, 0xff, 0xf0}, false},
        {{0x80, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        std::string h = bytes(c.header);
        auto* p = reinterpret_cast<const unsigned char*>(h.data());
        if (c.ok)
            EXPECT_NO_THROW(frame_length(p)) << h.size();
        else
            EXPECT_THROW(frame_length(p), CastError);
    }
}

TEST(CastWire, MediaStatusReading) {
    // Where has is false, the message is well formed but speaks of no session, and the fields
    // after it are not looked at.
    struct Case {
        Json payload;
        bool has;
        std::string state, reason;
        double time;
        std::optional<double> duration;
    } cases[] = {
        {{{"type", "MEDIA_STATUS"},
          {"status",
           {{{"mediaSessionId", 4},
             {"playerState", "playing"},
             {"currentTime", 12.5},
             {"media", {{"duration", 200}}}}}}},
         true,
         "PLAYING",
         "",
         12.5,
         200.0},
        {{{"type", "MEDIA_STATUS"},
          {"status", {{{"playerState", "IDLE"}, {"idleReason", "finished"}, {"currentTime", -3}}}}},
         true,
         "IDLE",
         "FINISHED",
         0,
         std::nullopt},
        {{{"type", "MEDIA_STATUS"},
          {"status", {{{"playerState", 7}, {"currentTime", "x"}, {"media", {{"duration", -1}}}}}}},
         true,
         "",
         "",
         0,
         std::nullopt},
        {{{"type", "MEDIA_STATUS"}, {"status", Json::array()}}, false, "", "", 0, std::nullopt},
        {{{"type", "MEDIA_STATUS"}}, false, "", "", 0, std::nullopt},
    };
    // The rows fix how lenient the reader is: states and reasons come out in capitals, a negative
    // time becomes 0, a negative duration becomes none, and a field of the wrong type reads as if
    // it were absent.
    for (const auto& c : cases) {
        auto s = read_media_status(c.payload);
        // An ASSERT, because the lines below read through the optional. The continue then leaves
        // out the rows that rightly have no status.
        ASSERT_EQ(s.has_value(), c.has) << c.payload.dump();
        if (!s) continue;
        EXPECT_EQ(s->player_state, c.state);
        EXPECT_EQ(s->idle_reason, c.reason);
        EXPECT_DOUBLE_EQ(s->current_time, c.time);
        EXPECT_EQ(s->duration, c.duration);
    }
    // What is refused outright, in contrast to an empty or absent status list: a payload that is
    // no object, a message of another type, and a list entry that is no object.
    for (const Json& bad : {Json::array(), Json{{"type", "RECEIVER_STATUS"}},
                            Json{{"type", "MEDIA_STATUS"}, {"status", {1}}}})
        EXPECT_THROW(read_media_status(bad), CastError) << bad.dump();
}

TEST(CastWire, ReceiverStatusReading) {
    // The default receiver's application is listed second below, so it has to be found by its
    // appId and not by its place.
    Json app{{"appId", DEFAULT_MEDIA_RECEIVER}, {"transportId", "web-3"}, {"sessionId", "s"}};
    Json other{{"appId", "E8C28D3C"}, {"transportId", "web-1"}};
    auto r = read_receiver_status(
        {{"type", "RECEIVER_STATUS"},
         {"status", {{"applications", {other, app}}, {"volume", {{"level", 1.7}}}}}});
    EXPECT_EQ(r.transport_id, "web-3");
    EXPECT_EQ(r.session_id, "s");
    // The level sent was 1.7: what lies above the range is brought down to 1.
    EXPECT_EQ(r.volume, 1.0);
    auto none = read_receiver_status(
        {{"type", "RECEIVER_STATUS"}, {"status", {{"applications", {other}}, {"volume", 3}}}});
    // Without our application there is no transport to talk to, which shows as an empty id and not
    // as an error. A volume that is a bare number instead of an object is likewise left unset.
    EXPECT_EQ(none.transport_id, "");
    EXPECT_FALSE(none.volume);
    EXPECT_THROW(read_receiver_status(Json{{"type", "MEDIA_STATUS"}}), CastError);
}

// What the reader hands over, without a device: any JSON object may come, and only
// the types we know change what the player reads.
TEST(CastDispatch, PayloadsOfAnyShapeAreTakenIn) {
    // Nothing connects here: take() is called directly with what the reading side would hand it.
    CastDevice device("127.0.0.1");
    auto message = [](const char* ns, Json payload) {
        CastMessage m;
        m.source = "receiver-0";
        m.destination = "sender-0";
        m.name_space = ns;
        m.payload = payload.dump();
        return m;
    };
    // Sets a known volume of 0.4, so that the check after the loop can show that none of the odd
    // messages changed it.
    ASSERT_FALSE(device.take(message(
        NS_RECEIVER, {{"type", "RECEIVER_STATUS"}, {"status", {{"volume", {{"level", 0.4}}}}}})));
    // The first holds a name we do answer, but inside an array: it must not be taken for a PING.
    const std::vector<Json> odd_types = {Json::array({"PING"}), 5, nullptr, Json{{"a", 1}}, true};
    for (const char* ns : {NS_HEARTBEAT, NS_CONNECTION, NS_RECEIVER, NS_MEDIA, "urn:x-cast:x"})
        for (const auto& type : odd_types) {
            SCOPED_TRACE(std::string(ns) + " " + type.dump());
            std::optional<CastMessage> answer;
            EXPECT_NO_THROW(answer = device.take(message(ns, {{"type", type}, {"requestId", 1}})));
            EXPECT_FALSE(answer);
        }
    EXPECT_EQ(device.volume(), 0.4);
    // The same namespace with a proper type does get an answer, sent back to whoever asked. That
    // shows the silence above came from the odd types.
    auto pong = device.take(message(NS_HEARTBEAT, {{"type", "PING"}}));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->destination, "receiver-0");
    EXPECT_EQ(Json::parse(pong->payload), (Json{{"type", "PONG"}}));
    // An odd type inside an object is let pass, but a payload that is no object at all is refused.
    EXPECT_THROW(device.take(message(NS_MEDIA, Json::array({1}))), CastError);
}

// Replies as devices send them, a stream per file, taken in as the reader does: what the
// player then reads. Every file of the folder has its row.
TEST(CastReplies, RecordedStreamsAsThePlayerReadsThem) {
    struct Expected {
        std::string state, reason;
        double time;
        std::optional<double> duration, volume;
        bool answered;  // a PONG went back
    };
    // A row without a value means that no media status may remain after the stream; the loop below
    // then checks the volume or the PONG instead.
    const std::map<std::string, std::optional<Expected>> table{
        {"receiver-standby.json", std::nullopt},
        // The media object comes with the first status only: the duration stays.
        {"session.json", Expected{"PAUSED", "", 12.25, 215.333, 0.30000001192092896, false}},
        // The end stays once the receiver forgets the session.
        {"finished.json", Expected{"IDLE", "FINISHED", 0, 182.04, std::nullopt, false}},
        {"load-error.json", Expected{"IDLE", "ERROR", 0, std::nullopt, std::nullopt, false}},
        // Another sender's application and the volume it set, then its session: pushed.
        {"other-sender.json", Expected{"PLAYING", "", 42.75, std::nullopt, 0.75, false}},
        {"closed.json", std::nullopt},
        {"heartbeat.json", std::nullopt},
    };
    const auto folder = std::filesystem::path(ELVORIA_SOURCE_DIR) / "tests/outputs/replies/cast";
    // Together with the ASSERT on the row, this ties folder and table both ways: a file without a
    // row fails there, a row without a file leaves the count short at the end.
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        auto row = table.find(name);
        ASSERT_NE(row, table.end()) << "no expectation for this reply";
        ++seen;
        std::ifstream in(entry.path());
        Json stream = Json::parse(in);
        // A new device for each file, so that no status or volume carries over from the stream
        // before.
        CastDevice device("127.0.0.1");
        bool answered = false;
        for (const auto& m : stream) {
            CastMessage message;
            message.source = m["source"];
            message.destination = m["destination"];
            message.name_space = m["namespace"];
            message.payload = m["payload"].dump();
            // Through the wire as it came.
            std::string frame = encode_frame(message);
            if (auto answer = device.take(decode_message(std::string_view(frame).substr(4)))) {
                EXPECT_EQ(answer->payload, R"({"type":"PONG"})");
                EXPECT_EQ(answer->destination, message.source);
                answered = true;
            }
        }
        const auto& want = row->second;
        auto status = device.media_status();
        if (name == "receiver-standby.json") {
            EXPECT_FALSE(status);
            // The fallback of -1 makes a volume that was never read fail the comparison instead of
            // throwing.
            EXPECT_NEAR(device.volume().value_or(-1), 0.4, 1e-6);
            continue;
        }
        if (!want) {
            // Closed by the receiver's session, or no status at all.
            EXPECT_FALSE(status);
            // Of the streams that end without a status, the heartbeat one alone calls for a PONG.
            EXPECT_EQ(answered, name == "heartbeat.json");
            continue;
        }
        ASSERT_TRUE(status);
        EXPECT_EQ(status->player_state, want->state);
        EXPECT_EQ(status->idle_reason, want->reason);
        EXPECT_DOUBLE_EQ(status->current_time, want->time);
        EXPECT_EQ(status->duration, want->duration);
        // Compared exactly, unlike the standby volume: 0.30000001192092896 is what a 32-bit 0.3
        // becomes as a double, and it must come through unrounded.
        EXPECT_EQ(device.volume(), want->volume);
        EXPECT_EQ(answered, want->answered);
    }
    EXPECT_EQ(seen, table.size());
}

namespace {

// Members go in reverse order of declaration, so the media server and the fake are gone before the
// folder the fake was given. A test calls start() before device(fake->port()), because the port is
// not known until the fake runs.
struct Cast : ::testing::Test {
    // One certificate serves the whole suite, so openssl runs once and not before each test.
    static inline std::unique_ptr<TempDir> certs;
    TempDir dir;
    std::unique_ptr<FakeDevice> fake;
    // Any path gets the same 6000 bytes, so the tests may make up URLs freely; the fake's log
    // repeats that size once it has fetched one.
    FakeHttp media{[](const FakeRequest&) { return FakeResponse(200, std::string(6000, 'c')); }};

    static void SetUpTestSuite() {
        certs = std::make_unique<TempDir>();
        auto child = util::spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                  "/CN=Chromecast", "-keyout", (*certs / "key.pem").string(),
                                  "-out", (*certs / "cert.pem").string()});
        ASSERT_EQ(child.wait(), 0);
    }
    static void TearDownTestSuite() { certs.reset(); }

    // Keys in extra replace the defaults of the same name, so a test names just what it changes.
    // Port 0 lets the system choose a free one, which fake->port() then gives.
    Json config(Json extra = Json::object()) {
        Json c{{"ip", "127.0.0.1"},
               {"port", 0},
               {"cert", (*certs / "cert.pem").string()},
               {"key", (*certs / "key.pem").string()},
               {"play_seconds", 3}};
        c.update(extra);
        return c;
    }
    // The prefix is put before the fake's command, which is how a test runs it inside a network
    // namespace. Calling this again replaces the earlier fake.
    void start(Json extra = Json::object(), std::vector<std::string> prefix = {}) {
        fake = std::make_unique<FakeDevice>("cast_device.py", config(extra), dir.path(), prefix);
    }
    // The waits are set to a few seconds, so that a device that stays silent fails its test soon.
    std::unique_ptr<CastOutput> device(unsigned short port) {
        auto d =
            std::make_unique<CastOutput>("abc123", "Salon", "127.0.0.1", "Chromecast Audio", port);
        d->wait = std::chrono::milliseconds(4000);
        d->device().reply_wait = std::chrono::milliseconds(3000);
        return d;
    }
    // A position of 0 leaves currentTime out of the LOAD; any other used here is sent as the
    // starting point. The cover is left unset for the test to add.
    Media track(double position) {
        Media m;
        m.title = "Titre";
        m.artist = "Artiste";
        m.album = "Album";
        m.url = media.base() + "/m/tok/3.flac";
        m.mime = "audio/flac";
        m.position = position;
        return m;
    }
    // The JSON payload of the one logged message of that type.
    std::vector<Json> told(const std::string& type) {
        std::vector<Json> out;
        for (const auto& line : fake->log()) {
            // A logged message reads destination, type, payload. In a line such as "web-8 PAUSE
            // {...}" the type lies between the first two spaces and the JSON runs from the second
            // to the end.
            auto space = line.find(' ');
            if (space == std::string::npos) continue;
            auto second = line.find(' ', space + 1);
            // The type is compared whole, before anything is parsed. Lines of another kind, such
            // as "fetched", a URL and a size, have something else in that place and never reach
            // the parser.
            if (second == std::string::npos || line.substr(space + 1, second - space - 1) != type)
                continue;
            out.push_back(Json::parse(line.substr(second + 1)));
        }
        return out;
    }
};

}  // namespace

TEST_F(Cast, PlaysPausesSeeksAndEnds) {
    start();
    auto d = device(fake->port());
    EXPECT_EQ(d->describe()["uid"], "cast:abc123");
    Media m = track(0);
    m.cover = media.base() + "/cover/3.jpg";
    d->play(m);
    // The device fetches the track in its own time, so the log is polled. The size at the end
    // shows that the whole file arrived.
    EXPECT_TRUE(eventually([&] { return fake->logged("fetched " + *m.url + " 6000"); }));
    auto loads = told("LOAD");
    ASSERT_EQ(loads.size(), 1u);
    ASSERT_EQ(told("LAUNCH").size(), 1u);
    // The Cast default media receiver, the one every device has.
    EXPECT_EQ(told("LAUNCH")[0]["appId"], "CC1AD845");
    const Json& sent = loads[0]["media"];
    EXPECT_EQ(sent["contentId"], *m.url);
    EXPECT_EQ(sent["contentType"], "audio/flac");
    EXPECT_EQ(sent["metadata"], Json({{"metadataType", 3},
                                      {"title", "Titre"},
                                      {"artist", "Artiste"},
                                      {"albumName", "Album"},
                                      {"images", {{{"url", *m.cover}}}}}));
    EXPECT_FALSE(loads[0].contains("currentTime"));

    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    d->command("pause", Json());
    Json paused = d->state();
    EXPECT_EQ(paused["state"], "paused");
    // Long enough for a clock that was still running to show: the position must be the very same
    // after 400 ms of pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_DOUBLE_EQ(d->state()["position"].get<double>(), paused["position"].get<double>());
    // The value comes as text, and the command must read it as a number.
    d->command("seek", "1.5");
    EXPECT_NEAR(d->state()["position"].get<double>(), 1.5, 0.05);
    d->command("play", Json());
    EXPECT_EQ(d->state()["state"], "playing");
    // Playing again carries on from the point sought, not from where the pause was.
    EXPECT_GE(d->state()["position"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(d->state()["duration"].get<double>(), 3.0);
    EXPECT_FALSE(d->state()["ended"].get<bool>());
    // The fake announces the end on its own.
    ASSERT_TRUE(eventually([&] { return d->state()["ended"].get<bool>(); }));
    // The state alone does not tell an end from a stop, both being "stopped"; it is ended that
    // does.
    EXPECT_EQ(d->state()["state"], "stopped");
}

TEST_F(Cast, StartTimeVolumeAndStop) {
    start({{"volume", 0.333}});
    auto d = device(fake->port());
    // 0.333 on the device's scale of 0 to 1 is told to the player as a whole percentage, 33.
    EXPECT_EQ(d->state()["volume"], 33);
    // Two plays in a row on one connection. The first position lies beyond the fake's 3 seconds,
    // which does not matter, as the check is on what was sent.
    d->play(track(30));
    d->play(track(0.5));
    auto loads = told("LOAD");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_DOUBLE_EQ(loads[0]["currentTime"].get<double>(), 30);
    EXPECT_DOUBLE_EQ(loads[1]["currentTime"].get<double>(), 0.5);
    // The receiver already runs: it is not launched again.
    EXPECT_EQ(told("LAUNCH").size(), 1u);
    // The player's scale is 0 to 100. Values outside it are brought to the nearest end before they
    // are sent, so "130" goes out as 1.0 and is reported as 100, and numbers may come as text.
    struct Case {
        Json value;
        double level;
        int reported;
    } cases[] = {{55, 0.55, 55}, {"130", 1.0, 100}, {-4, 0.0, 0}};
    for (const auto& c : cases) {
        d->command("volume", c.value);
        EXPECT_DOUBLE_EQ(told("SET_VOLUME").back()["volume"]["level"].get<double>(), c.level);
        EXPECT_EQ(d->state()["volume"], c.reported);
    }
    d->command("stop", Json());
    Json s = d->state();
    EXPECT_EQ(s["state"], "stopped");
    // Stopped on request, so the track did not end: a true here would be the same answer as after
    // a track played through.
    EXPECT_FALSE(s["ended"].get<bool>());
    // Sent twice: once for the kind of exception, once more to read its text.
    EXPECT_THROW(d->command("eject", Json()), std::runtime_error);
    try {
        d->command("eject", Json());
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "commande inconnue : eject");
    }
}

TEST_F(Cast, RefusalsReachTheListenerAsOneSentenceNamingTheDevice) {
    // The language is global to the process. The guard puts the old one back however the test is
    // left, so the tests that follow still see the language they expect.
    struct LangGuard {
        const char* saved = i18n::LANG.load();
        ~LangGuard() { i18n::LANG.store(saved); }
    } guard;
    struct Case {
        const char* quirk;   // nullptr: the device plays
        const char* app_id;  // nullptr: the client's own
        const char* fr;
        const char* en;
        bool then_pause = false;   // the refusal comes to a command once playing
        bool unreachable = false;  // the URL cannot be fetched: the device itself fails it
    } cases[] = {
        {nullptr, "CC1AC35B", "Salon ne peut pas ouvrir le lecteur Chromecast",
         "Salon cannot open the Chromecast player"},
        {"load_failed", nullptr, "Salon n'a pas pu lire ce titre",
         "Salon could not play this track"},
        {"load_cancelled", nullptr, "Salon a interrompu le chargement du titre",
         "Salon cancelled loading the track"},
        {"refuse_pause", nullptr, "Salon a refusé la commande", "Salon refused the command", true},
        {nullptr, nullptr, "Salon n'a pas pu lire ce titre", "Salon could not play this track",
         false, true},
    };
    // Each refusal is tried in both languages against a new fake and a new client, so nothing is
    // left over from the one before.
    for (const auto& c : cases) {
        for (const char* lang : {"fr", "en"}) {
            SCOPED_TRACE(std::string(c.quirk    ? c.quirk
                                     : c.app_id ? c.app_id
                                                : "unreachable") +
                         " " + lang);
            i18n::LANG.store(lang);
            start(c.quirk ? Json{{"quirk", c.quirk}} : Json::object());
            auto d = device(fake->port());
            // Must be set before play(), which is what launches the application.
            if (c.app_id) d->device().app_id = c.app_id;
            std::string error;
            Media m = track(0);
            // Nothing listens on port 1.
            if (c.unreachable) m.url = "http://127.0.0.1:1/m/tok/3.flac";
            // If nothing is thrown, error stays empty and the comparison below fails, so a refusal
            // that goes unnoticed is caught too.
            try {
                d->play(m);
                if (c.then_pause) d->command("pause", Json());
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_EQ(error, std::string(lang) == "fr" ? c.fr : c.en);
            if (c.unreachable) {
                // Told by the device, and the session ends in error.
                EXPECT_EQ(fake->count_prefix("fetch failed"), 1u);
                EXPECT_EQ(d->state()["state"], "stopped");
                EXPECT_FALSE(d->state()["ended"].get<bool>());
            } else if (!c.then_pause) {
                // The other refusals come before the device has touched the media. The pause case
                // is left out, because there the track did load.
                EXPECT_EQ(fake->count_prefix("fetching"), 0u);
            }
            // The client goes first, while the device it is connected to is still running.
            d.reset();
            fake.reset();
        }
    }
}

TEST_F(Cast, FaultsFailTheOperationAndLeaveNoThread) {
    // Taken before the first client exists, so it already includes the threads of the fixture's
    // media server.
    const auto before = thread_count();
    struct Case {
        const char* quirk;  // nullptr: nothing listens
        const char* message;
    } cases[] = {
        {nullptr, "impossible"},        {"plain", "TLS"},      {"malformed", "mal typé"},
        {"oversize", "démesurée"},      {"deep", "illisible"}, {"silent", "pas de réponse"},
        {"drop_on_pause", "connexion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quirk ? c.quirk : "refused");
        unsigned short port = 0;
        if (c.quirk) {
            start({{"quirk", c.quirk}});
            port = fake->port();
        } else {
            // A fake is started just to learn a port, then killed: connecting to that port is
            // refused, since its listener is gone.
            start();
            port = fake->port();
            fake->kill();
            fake.reset();
        }
        auto d = device(port);
        auto t0 = std::chrono::steady_clock::now();
        std::string error;
        // Most faults already show in play(). The one that cuts the connection on a pause lets
        // play() through and comes out in the second call, so one block serves for both.
        try {
            d->play(track(0));
            // Cut while a command waits for its answer.
            d->command("pause", Json());
        } catch (const CastError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A connection that failed is not kept as if it worked.
        EXPECT_FALSE(d->device().connected());
        // Bounds the whole attempt, so that a fault cannot hold its caller for long.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
        d.reset();
        fake.reset();
        // Polled, because a thread may take a moment to leave the system's list. Fewer than before
        // is fine, more is a leak.
        EXPECT_TRUE(eventually([&] { return thread_count() <= before; })) << thread_count();
    }
}

// A reply whose type is no text is no known answer: the launch waits for its session
// as for any reply, and fails with our own message.
TEST_F(Cast, AReplyOfAnyShapeIsAnOrdinaryAnswer) {
    start({{"quirk", "odd_reply"}});
    auto d = device(fake->port());
    // No session will come, so the wait is run out in full; 1.5 seconds keeps that short.
    d->wait = std::chrono::milliseconds(1500);
    std::string error;
    try {
        d->play(track(0));
    } catch (const CastError& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("pas démarré"), std::string::npos) << error;
    // The link itself did its work, so it is kept, unlike after the faults of the test above.
    EXPECT_TRUE(d->device().connected());
}

TEST_F(Cast, AConnectionLostIsMadeAgain) {
    start({{"quirk", "drop_after_load"}});
    auto d = device(fake->port());
    d->play(track(0));
    // The loss must be noticed without any command being sent, by polling until the device no
    // longer counts as connected.
    ASSERT_TRUE(eventually([&] { return !d->device().connected(); }));
    // The next operation connects again and finds the session the device kept.
    EXPECT_NO_THROW(d->command("volume", 20));
    // One connection for the play, one for the volume command that found the first gone.
    EXPECT_EQ(fake->count_prefix("accepted"), 2u);
    // That session is followed again: commanded, and its changes heard as they come.
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    EXPECT_NO_THROW(d->command("pause", Json()));
    EXPECT_EQ(d->state()["state"], "paused");
    // The track was loaded over the first connection; its duration must be known over the second
    // too.
    EXPECT_DOUBLE_EQ(d->state()["duration"].get<double>(), 3.0);
}

// A listener's phone takes the device over: it quits our receiver and plays a track of
// its own. That session is what the device plays, and what the player then follows.
TEST_F(Cast, AnotherSendersSessionIsFollowedAsTheDevicePushesIt) {
    util::RunOptions quick;
    quick.timeout = std::chrono::seconds(20);
    if (util::run({"/usr/bin/python3", "-c", "import pychromecast"}, quick).exit_code != 0)
        GTEST_SKIP() << "Debian's python3-pychromecast is not installed";
    // Long enough for the other sender's script to finish its work before our own track would end.
    start({{"play_seconds", 30}});
    auto d = device(fake->port());
    d->play(track(0));
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; }));
    util::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = util::run({"/usr/bin/python3",
                        std::string(ELVORIA_SOURCE_DIR) + "/tests/outputs/cast_other_sender.py",
                        "127.0.0.1", std::to_string(fake->port()), media.base() + "/m/tok/9.mp3"},
                       o);
    ASSERT_EQ(r.out, "ok\n") << r.err;
    // Our own LOAD and the other sender's, both received by the same device.
    ASSERT_EQ(told("LOAD").size(), 2u);
    ASSERT_TRUE(eventually([&] { return d->state()["state"] == "playing"; })) << d->state().dump();
    EXPECT_DOUBLE_EQ(d->state()["duration"].get<double>(), 30.0);
    d->command("pause", Json());
    EXPECT_EQ(d->state()["state"], "paused");
    // The phone's session, in the phone's application.
    EXPECT_EQ(told("PAUSE").back()["mediaSessionId"], 2);
    EXPECT_EQ(fake->count_prefix("web-8 PAUSE "), 1u);
}

TEST(CastDevices, FromResolvedServices) {
    // Builds a service as the resolver would hand it over; the cases below vary its TXT pairs,
    // addresses and port.
    auto service = [](std::string instance, std::vector<mdns::TxtPair> txt,
                      std::vector<std::string> addresses, std::uint16_t port) {
        mdns::Service s;
        s.instance = instance;
        s.name = instance + "._googlecast._tcp.local.";
        s.addresses = std::move(addresses);
        s.port = port;
        s.txt = std::move(txt);
        s.has_txt = true;
        return s;
    };
    // Four services for two devices: the second repeats an id already seen and is dropped, the
    // last has no id and cannot be listed. The first shows that an IPv4 address is chosen even
    // when an IPv6 one comes before it.
    auto devices = cast_devices({
        service("Chromecast-1", {{"id", "u1"}, {"fn", "Salon"}, {"md", "Chromecast Audio"}},
                {"fd00::1", "10.0.0.5"}, 8009),
        service("Chromecast-1b", {{"id", "u1"}, {"fn", "Salon bis"}}, {"10.0.0.6"}, 8009),
        service("Nest-2", {{"id", "u2"}}, {"fd00::2"}, 0),
        service("No-id", {{"fn", "Orphelin"}}, {"10.0.0.7"}, 8009),
    });
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->describe(), Json({{"uid", "cast:u1"},
                                            {"name", "Salon"},
                                            {"kind", "chromecast"},
                                            {"model", "Chromecast Audio"},
                                            {"ip", "10.0.0.5"}}));
    // Without a friendly name in its TXT record, the device goes by its instance name.
    EXPECT_EQ(devices[1]->name(), "Nest-2");
    // With nothing but an IPv6 address the device is still listed, but without a host, and using
    // it fails with our own error.
    EXPECT_EQ(devices[1]->host, "");
    EXPECT_THROW(devices[1]->state(), CastError);
}

TEST_F(Cast, DiscoveredThroughMdnsAndReached) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    util::spawn({"/bin/true"}).wait();
    elvoria::testing::Link link;
    std::vector<std::string> in_ns{"ip", "netns", "exec", link.responder_namespace()};
    // The fake must run before the services are written down, because the record below announces
    // the port it was given.
    start({{"ip", elvoria::testing::RESPONDER_IP}}, in_ns);
    Json services = Json::array({Json{{"instance", "Chromecast-abc"},
                                      {"type", CAST_SERVICE},
                                      {"host", "abc.local."},
                                      {"port", fake->port()},
                                      {"addresses", {elvoria::testing::RESPONDER_IP}},
                                      {"txt", {"id=abc", "fn=Cuisine", "md=Google Nest Mini"}}}});
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // the responder opens it.
    std::ofstream(dir / "mdns.json")
        << Json{{"ip", elvoria::testing::RESPONDER_IP}, {"services", services}}.dump();
    auto& responder =
        link.spawn({"python3", std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/mdns_responder.py",
                    (dir / "mdns.json").string()});
    // The responder must be listening before the search begins, which lasts just 1.5 seconds.
    ASSERT_TRUE(elvoria::testing::Link::wait_line(responder, "ready", std::chrono::seconds(20)));

    std::vector<Family> families;
    families.push_back(cast_family());
    Outputs registry(std::move(families));
    Json found = registry.discover(1.5);
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0], Json({{"uid", "cast:abc"},
                              {"name", "Cuisine"},
                              {"kind", "chromecast"},
                              {"model", "Google Nest Mini"},
                              {"ip", elvoria::testing::RESPONDER_IP}}));
    auto d = registry.get("cast:abc");
    ASSERT_TRUE(d);
    // Read from the device itself, across the link: the registry's entry leads to a working
    // connection, not just to a name.
    EXPECT_EQ(d->state()["volume"], 50);
    registry.shutdown();
}

TEST_F(Cast, AFloodOfMadeUpChromecastsDoesNotHideTheRealOne) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    util::spawn({"/bin/true"}).wait();
    elvoria::testing::Link link;
    const std::string flooder = "10.79.0.3";
    // The flooder gets an address of its own, so that its answers and the real device's come from
    // different senders.
    link.add_responder_address(flooder + "/24");
    Json fakes = Json::array();
    // Each made-up device has its own id, so the repeats cannot simply be merged into one. They
    // share a single address, by which they are counted afterwards.
    for (int i = 0; i < 600; ++i) {
        std::string id = "fake" + std::to_string(i);
        fakes.push_back(Json{{"instance", "Chromecast-" + id},
                             {"type", CAST_SERVICE},
                             {"host", id + ".local."},
                             {"port", 8009},
                             {"addresses", {flooder}},
                             {"txt", {"id=" + id, "fn=" + id}}});
    }
    // No fake device runs here: the test looks at what is listed and never connects.
    Json real = Json::array({Json{{"instance", "Chromecast-abc"},
                                  {"type", CAST_SERVICE},
                                  {"host", "abc.local."},
                                  {"port", 8009},
                                  {"addresses", {elvoria::testing::RESPONDER_IP}},
                                  {"txt", {"id=abc", "fn=Cuisine"}}}});
    // The real one answers after the flood has had its say.
    std::ofstream(dir / "flood.json") << Json{{"ip", flooder}, {"services", fakes}}.dump();
    std::ofstream(dir / "real.json")
        << Json{{"ip", elvoria::testing::RESPONDER_IP}, {"services", real}, {"delay", 0.5}}.dump();
    // The flood's responder is ready before the real one is started, and the real one also holds
    // its answers back for half a second.
    for (const char* name : {"flood.json", "real.json"}) {
        auto& responder = link.spawn(
            {"python3", std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/mdns_responder.py",
             (dir / name).string()});
        ASSERT_TRUE(
            elvoria::testing::Link::wait_line(responder, "ready", std::chrono::seconds(20)));
    }

    CastDiscovery discovery({{link.browser_interface()}});
    // The 2 seconds leave room for the answer that comes half a second late.
    Devices found = discovery.discover(2.0);
    discovery.stop();
    std::size_t made_up = 0;
    bool listed = false;
    for (const auto& d : found) {
        listed = listed || d->id == "cast:abc";
        // Adds 1 for a device at the flooder's address and 0 for any other.
        made_up += d->host == flooder;
    }
    EXPECT_TRUE(listed);
    // What one sender may put in the cache is capped, and that cap is what leaves room for the
    // real device.
    EXPECT_LE(made_up, mdns::Cache::MAX_PER_SENDER);
}

TEST_F(Cast, HeartbeatBothWays) {
    start({{"ping_every", 0.2}});
    auto d = device(fake->port());
    // Set before state(), the first call here that needs the connection.
    d->device().ping_every = std::chrono::milliseconds(200);
    d->state();
    EXPECT_TRUE(eventually([&] { return fake->count_prefix("pong") >= 2; }));
    EXPECT_TRUE(eventually([&] { return fake->count_prefix("ping") >= 2; }));
    EXPECT_TRUE(d->device().connected());

    // A device that stops answering, PINGs included, is given up.
    fake.reset();
    start({{"quirk", "mute_after_load"}});
    auto mute = device(fake->port());
    mute->device().ping_every = std::chrono::milliseconds(200);
    mute->play(track(0));
    // The device falls silent after the load, so play() succeeds and the connection still counts
    // as good at this point.
    EXPECT_TRUE(mute->device().connected());
    // With a PING every 200 ms, the silence must be noticed well within 3 seconds, with no command
    // to bring it out.
    EXPECT_TRUE(
        eventually([&] { return !mute->device().connected(); }, std::chrono::milliseconds(3000)));
}

TEST_F(Cast, TheEndIsKeptWhenTheSessionIsThenForgotten) {
    start({{"play_seconds", 1}, {"forget_finished", true}});
    auto d = device(fake->port());
    d->play(track(0));
    ASSERT_TRUE(eventually([&] { return fake->count_prefix("fetched ") == 1; }));
    // The track lasts 1 second, so after 1.8 it has ended and the device has dropped its session.
    // The state is not read until then: the end must have been kept from what the device sent on
    // its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    Json s = d->state();
    EXPECT_TRUE(s["ended"].get<bool>()) << s.dump();
    EXPECT_EQ(s["state"], "stopped");
}

TEST_F(Cast, ASelfSignedCertificateIsTrustedOnlyOnTheLocalNetwork) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    util::spawn({"/bin/true"}).wait();
    elvoria::testing::Link link;
    // Shared address space (carrier-grade NAT) is not the household's network.
    const std::string remote = "100.64.0.9";
    link.add_responder_address(remote + "/32");
    std::vector<std::string> in_ns{"ip", "netns", "exec", link.responder_namespace()};
    // Both addresses lead to the same kind of fake with the same certificate, so the address is
    // all that can make the outcome differ.
    for (const std::string& ip : {elvoria::testing::RESPONDER_IP, remote}) {
        SCOPED_TRACE(ip);
        start({{"ip", ip}}, in_ns);
        CastOutput d("abc", "Loin", ip, "", fake->port());
        d.wait = std::chrono::milliseconds(4000);
        if (ip == remote) {
            // Written out instead of EXPECT_THROW, to look at the message as well: it must name
            // TLS, which an address that could not be reached would not do.
            try {
                d.state();
                ADD_FAILURE() << "a self-signed certificate was accepted from " << ip;
            } catch (const CastError& e) {
                EXPECT_NE(std::string(e.what()).find("TLS"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(d.state()["volume"], 50);
        }
        fake.reset();
    }
}
