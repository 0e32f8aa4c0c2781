// DlnaOutput and MusicCastOutput against a fake renderer on loopback: what is sent for
// each operation, how the state and the end of a track are read, and how refusals,
// silence and garbage are reported.
#include <gtest/gtest.h>

#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/dlna/dlna_output.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "tests/outputs/fake_renderer.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using namespace elvoria::outputs::dlna;
using elvoria::testing::AVT1;
using elvoria::testing::description;
using elvoria::testing::FakeRenderer;
using elvoria::testing::RC1;

namespace {

const std::string AVT2 = "urn:schemas-upnp-org:service:AVTransport:2";

// Filled in by hand, so these tests need no description to be fetched or parsed. With rc false the
// optional service stays unset, which stands for a renderer without volume control; yxc is left
// alone for the MusicCast test to fill.
RendererInfo info_for(const FakeRenderer& fake, const std::string& avt_type = AVT1,
                      bool rc = true) {
    RendererInfo info;
    info.udn = "uuid:fake";
    info.name = "Fake";
    info.host = "127.0.0.1";
    info.avt = {avt_type, fake.url("/ctl/avt")};
    if (rc) info.rc = Service{RC1, fake.url("/ctl/rc")};
    return info;
}

// The ampersand in the title is there to test escaping. The 100 seconds are the length to fall
// back on when the renderer gives none, and position is where play should begin.
Media track(double position = 0) {
    Media m;
    m.title = "A & B";
    m.artist = "Art";
    m.album = "Alb";
    m.duration = 100;
    m.position = position;
    m.url = "http://127.0.0.1:9/m/t/track/1.mp3";
    m.mime = "audio/mpeg";
    return m;
}

// Turns an exception into its text, so an empty string means that f succeeded.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(DlnaOutput, PlayStopsSetsTheTrackWithMetadataAndPlays) {
    FakeRenderer fake(Json::object());
    DlnaOutput out(info_for(fake));
    EXPECT_EQ(out.id, "dlna:uuid:fake");
    EXPECT_EQ(out.kind(), "dlna");
    // 0.8 s is close enough to the beginning that no Seek follows Play in the list below.
    out.play(track(0.8));
    // The length asked before Play is the previous track's, not to be taken for ours.
    EXPECT_EQ(fake.actions(), (std::vector<std::string>{"Stop", "SetAVTransportURI",
                                                        "GetPositionInfo", "Play"}));
    Json s = fake.state();
    EXPECT_EQ(s["uri"], "http://127.0.0.1:9/m/t/track/1.mp3");
    // The metadata is an XML document carried as text inside another one. Once the renderer has
    // taken it out of the request, the ampersand must still be escaped.
    EXPECT_NE(s["metadata"].get<std::string>().find("<dc:title>A &amp; B</dc:title>"),
              std::string::npos);
    auto set = fake.calls("SetAVTransportURI")[0];
    EXPECT_EQ(set["soapaction"], "\"" + AVT1 + "#SetAVTransportURI\"");
    EXPECT_EQ(set["content_type"], "text/xml; charset=\"utf-8\"");
    // Searching for both tags in one string also fixes their order, with InstanceID directly
    // before CurrentURI.
    EXPECT_NE(set["body"].get<std::string>().find("<InstanceID>0</InstanceID><CurrentURI>"),
              std::string::npos);
    EXPECT_NE(fake.calls("Play")[0]["body"].get<std::string>().find("<Speed>1</Speed>"),
              std::string::npos);
}

// Play leaves the fake in TRANSITIONING. PLAYING comes after about 400 ms and a duration about 300
// ms later, and the seek must wait for both.
TEST(DlnaOutput, AStartPositionWaitsForPlayingThenSeeks) {
    FakeRenderer fake(Json{{"state", {{"after_play", "TRANSITIONING"}}}});
    DlnaOutput out(info_for(fake, AVT2));
    // A short poll lets play() look several times in the 300 ms between the two changes.
    out.start_poll = std::chrono::milliseconds(50);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        fake.set({{"transport", "PLAYING"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fake.set({{"duration", "0:03:00"}});
    });
    // Runs while the other thread changes the fake; play() returns only after its seek, and the
    // join then keeps fake alive for as long as that thread uses it.
    out.play(track(95));
    later.join();
    auto actions = fake.actions();
    // Stop, SetAVTransportURI, GetPositionInfo, Play, one more GetPositionInfo and Seek already
    // make six. The check also protects the index size() - 2 below.
    ASSERT_GE(actions.size(), 6u);
    EXPECT_EQ(actions.back(), "Seek");
    EXPECT_EQ(actions[actions.size() - 2], "GetPositionInfo");
    auto seek = fake.calls("Seek")[0];
    EXPECT_NE(seek["body"].get<std::string>().find("<Unit>REL_TIME</Unit><Target>0:01:35</Target>"),
              std::string::npos);
    // Version 2 of the service, in the namespace and in SOAPACTION alike.
    EXPECT_EQ(seek["soapaction"], "\"" + AVT2 + "#Seek\"");
    EXPECT_NE(seek["body"].get<std::string>().find("xmlns:u=\"" + AVT2 + "\""), std::string::npos);
    // Not before the renderer knew the track: the seek came after the duration appeared.
    std::size_t infos = 0;
    for (const auto& a : actions) infos += a == "GetPositionInfo";
    // One was sent before Play, at least one found no duration yet, and one found it: three or
    // more.
    EXPECT_GE(infos, 3u);
}

TEST(DlnaOutput, ARendererThatNeverTellsItsPositionIsStillSeeked) {
    FakeRenderer fake(Json::object());
    DlnaOutput out(info_for(fake));
    out.start_poll = std::chrono::milliseconds(50);
    // Bounds how long the seek is held back for a renderer that never tells what play() waits for.
    // The value is short only to keep the test quick.
    out.ready_wait = std::chrono::milliseconds(300);
    out.play(track(95));
    EXPECT_EQ(fake.actions().back(), "Seek");
    EXPECT_EQ(fake.state()["rel_time"], "0:01:35");

    // Play now leaves the renderer stopped, so PLAYING never comes and start_wait has to end the
    // wait.
    fake.set({{"after_play", "STOPPED"}});
    out.start_wait = std::chrono::milliseconds(400);
    out.play(track(20));
    EXPECT_EQ(fake.state()["rel_time"], "0:00:20") << "a renderer never playing: bounded wait";
    out.play(track(0.8));
    EXPECT_NE(fake.actions().back(), "Seek") << "0.8 s is the beginning";
}

TEST(DlnaOutput, CommandsMapToTheirActions) {
    FakeRenderer fake(Json::object());
    DlnaOutput out(info_for(fake));
    out.command("pause", nullptr);
    out.command("play", nullptr);
    // A number given as text is accepted. The fraction is dropped on the way out: 61.5 becomes
    // 0:01:01.
    out.command("seek", "61.5");
    // Beyond the top of the scale, so 100 is what must be sent.
    out.command("volume", 130);
    out.command("stop", nullptr);
    EXPECT_EQ(fake.actions(),
              (std::vector<std::string>{"Pause", "Play", "Seek", "SetVolume", "Stop"}));
    EXPECT_EQ(fake.state()["rel_time"], "0:01:01");
    EXPECT_NE(fake.calls("SetVolume")[0]["body"].get<std::string>().find(
                  "<Channel>Master</Channel><DesiredVolume>100</DesiredVolume>"),
              std::string::npos);
    EXPECT_EQ(error_of([&] { out.command("dance", nullptr); }), "commande inconnue : dance");
}

TEST(DlnaOutput, StateFollowsTheTransport) {
    // A length of 0:00:00 means that the renderer does not know it, so the state below shows the
    // track's own 100 seconds. The fraction in rel_time is kept, as 12.5.
    FakeRenderer fake(Json{{"state", {{"duration", "0:00:00"}, {"rel_time", "0:00:12.5"}}}});
    DlnaOutput out(info_for(fake));
    EXPECT_FALSE(out.state()["ended"]) << "nothing played yet";
    out.play(track());
    Json s = out.state();
    // The whole object is compared, so an extra key would fail too: "taken" is absent while the
    // track is ours.
    EXPECT_EQ(s, Json({{"state", "playing"},
                       {"position", 12.5},
                       {"duration", 100.0},
                       {"volume", 30},
                       {"ended", false}}));
    // A transport word nobody knows reads as "stopped", yet at 12.5 of 100 seconds it must not
    // pass for the end of the track.
    struct Step {
        const char* transport;
        const char* state;
    } steps[] = {{"TRANSITIONING", "loading"}, {"PAUSED_PLAYBACK", "paused"}, {"WEIRD", "stopped"}};
    for (const auto& st : steps) {
        fake.set({{"transport", st.transport}});
        s = out.state();
        EXPECT_EQ(s["state"], st.state);
        EXPECT_FALSE(s["ended"]);
    }
}

// A stop is an end when the track had nearly run out, the user did not ask for it, and the
// renderer holds our URL or none. Each row below changes some of these conditions.
TEST(DlnaOutput, AStopCountsAsTheEndOnlyAtTheEndOfOurOwnTrack) {
    FakeRenderer fake(Json::object());
    DlnaOutput out(info_for(fake));
    // Copied out, since the Media it belongs to is a temporary.
    const std::string ours = *track().url;
    // What the renderer says while playing, then once stopped: another control point may
    // have stopped it, or loaded a URL of its own.
    struct Case {
        const char* name;
        const char* duration;  // the renderer's own; "0:00:00" leaves the track's 100 s
        // Where playback stands before the transport changes. 178 of 180 seconds counts as the
        // end, as does 98 of the track's 100; 12.5 of 180 does not.
        const char* playing_at;
        const char* stopped;
        // The URI reported together with the new transport. An empty one can still follow our own
        // track, but a foreign one makes the renderer taken.
        std::string holding;
        // The row that sets this has the same times as the first one, so only the command makes
        // the difference.
        bool user_stop;
        bool ended;
        bool taken;
    } cases[] = {
        {"played to its end", "0:03:00", "0:02:58", "STOPPED", ours, false, true, false},
        {"emptied at its end", "0:00:00", "0:01:38", "NO_MEDIA_PRESENT", "", false, true, false},
        {"stopped midway by another", "0:03:00", "0:00:12.5", "STOPPED", ours, false, false, false},
        {"stopped by the user", "0:03:00", "0:02:58", "STOPPED", ours, true, false, false},
        {"another's track", "0:04:00", "0:03:59", "STOPPED", "http://10.0.0.9/theirs.mp3", false,
         false, true},
        {"another's track playing", "0:04:00", "0:00:30", "PLAYING", "http://10.0.0.9/theirs.mp3",
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake and the output are shared by the rows, so play() must also forget what the row
        // before left: the second row begins after one that ended.
        fake.set({{"transport", "NO_MEDIA_PRESENT"}, {"duration", "0:00:00"}});
        out.play(track());
        fake.set({{"duration", c.duration}, {"rel_time", c.playing_at}});
        // Part of the scenario as well as a check: it lets the output see the track playing at
        // this position before the stop.
        EXPECT_FALSE(out.state()["ended"]);
        if (c.user_stop) out.command("stop", nullptr);
        fake.set({{"transport", c.stopped}, {"uri", c.holding}});
        Json s = out.state();
        EXPECT_EQ(s["ended"], c.ended) << s.dump();
        // The key may be missing from the state, which counts as not taken.
        EXPECT_EQ(s.value("taken", false), c.taken) << s.dump();
        if (c.taken) {
            // Their position and length are not ours.
            EXPECT_EQ(s["position"], 0.0);
            // The renderer reports 240 seconds here, the length of the other track.
            EXPECT_EQ(s["duration"], 100.0);
            // In the last row the renderer is in fact playing, but not for us.
            EXPECT_EQ(s["state"], "stopped");
        }
    }
}

TEST(DlnaOutput, WithoutRenderingControlVolumeDoesNothing) {
    FakeRenderer fake(Json::object());
    DlnaOutput out(info_for(fake, AVT1, false));
    out.command("volume", 20);
    // No request at all goes out, and the command does not throw either.
    EXPECT_TRUE(fake.actions().empty());
    // Null says that the volume is unknown, which 0 would not.
    EXPECT_TRUE(out.state()["volume"].is_null());
    fake.set({{"faults", {{"GetVolume", {{"status", 500}, {"code", "501"}}}}}});
    // This output does have the service, and a refused GetVolume must cost it the volume alone,
    // not the whole state.
    DlnaOutput with_rc(info_for(fake));
    EXPECT_TRUE(with_rc.state()["volume"].is_null()) << "a refused volume read is no volume";
    // The faults are cleared along with it, so that GetVolume answers and the word itself is what
    // gets read.
    fake.set({{"faults", Json::object()}, {"volume", "loud"}});
    EXPECT_TRUE(with_rc.state()["volume"].is_null());
}

TEST(DlnaOutput, RefusalsSilenceAndGarbageAreClearErrors) {
    FakeRenderer fake(Json::object());
    DlnaOutput out(info_for(fake));
    fake.set({{"faults",
               {{"Seek", {{"status", 500}, {"code", "711"}}},
                {"Pause", {{"status", 503}, {"body", "<html>busy</html>"}}},
                {"Stop", {{"status", 500}, {"code", "701"}}}}},
              {"garbage", {{"GetTransportInfo", "<<< not xml"}}}});
    // The fault's own code wins over the HTTP status: 711 is reported, not 500. The Pause reply
    // below holds HTML with no code, so its status 503 is used instead.
    EXPECT_EQ(error_of([&] { out.command("seek", 30); }), "DLNA Seek : erreur 711");
    EXPECT_EQ(error_of([&] { out.command("pause", nullptr); }), "DLNA Pause : erreur 503");
    EXPECT_EQ(error_of([&] { out.state(); }), "DLNA GetTransportInfo : réponse illisible");
    EXPECT_EQ(error_of([&] { out.play(track()); }), "") << "the first Stop may fail";
    // Stop is still refused with 701 here, so the new URI shows that play() went on past it.
    EXPECT_EQ(fake.state()["uri"], "http://127.0.0.1:9/m/t/track/1.mp3");

    // A reply longer than any renderer needs is cut, and so no longer readable.
    std::string flood = "<s:Envelope><s:Body><r>";
    while (flood.size() <= MAX_XML) flood += "<RelTime>0:00:01</RelTime>";
    // The closing tags lie beyond MAX_XML, so the cut reply is no longer well formed. This setting
    // also takes the place of the earlier garbage: GetTransportInfo must be readable again for
    // state() to get as far as GetPositionInfo.
    fake.set({{"garbage", {{"GetPositionInfo", flood + "</r></s:Body></s:Envelope>"}}}});
    EXPECT_EQ(error_of([&] { out.state(); }), "DLNA GetPositionInfo : réponse illisible");

    fake.set({{"hang", {"Play"}}, {"garbage", Json::object()}});
    auto start = std::chrono::steady_clock::now();
    std::string hung = error_of([&] { out.command("play", nullptr); });
    // Only this word is looked for, as the rest of the message may vary.
    EXPECT_NE(hung.find("Timeout"), std::string::npos) << hung;
    // A loose ceiling: it shows that the wait is bounded, not how long it should be.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    fake.kill();
    std::string gone = error_of([&] { out.state(); });
    // With the renderer gone the message depends on how the connection fails, so any text will do.
    EXPECT_FALSE(gone.empty());
}

TEST(MusicCast, WakesTheDeviceBeforePlaying) {
    FakeRenderer fake(Json::object());
    RendererInfo info = info_for(fake);
    info.yxc = fake.url("/YamahaExtendedControl/v1/");
    MusicCastOutput out(info);
    EXPECT_EQ(out.kind(), "musiccast");
    // The id keeps the "dlna:" prefix although the kind differs: it is made from the UDN, not from
    // the class.
    EXPECT_EQ(out.id, "dlna:uuid:fake");
    out.play(track());
    Json calls = fake.state()["calls"];
    ASSERT_GE(calls.size(), 4u);
    // This log mixes plain GETs and SOAP actions in order of arrival. The wake-up must be first,
    // and index 1 is left for the Stop that precedes SetAVTransportURI.
    EXPECT_EQ(calls[0]["get"], "/YamahaExtendedControl/v1/main/setPower?power=on");
    EXPECT_EQ(calls[2]["action"], "SetAVTransportURI");

    // Only the wake-up address changes; the control URLs still lead to the live fake, so play()
    // can succeed.
    info.yxc = "http://127.0.0.1:9/YamahaExtendedControl/v1/";
    MusicCastOutput asleep(info);
    EXPECT_EQ(error_of([&] { asleep.play(track()); }), "") << "a failed wake-up is ignored";
}

TEST(DlnaDiscovery, SortsRenderersAndSkipsWhatCannotBeUsed) {
    // The base URL given here differs from the address the description is served from, and must
    // win when the control path is joined to it.
    const std::string yamaha_extra =
        "<X_device><X_URLBase>http://127.0.0.1:1/</X_URLBase><X_serviceList><X_service>"
        "<X_yxcControlURL>/YamahaExtendedControl/v1/</X_yxcControlURL></X_service>"
        "</X_serviceList></X_device>";
    // Each document stands for one outcome: a plain renderer, a MusicCast one, a maker that is
    // left out, one taken by a claim, and XML that breaks off. The huge one is twice the size
    // accepted.
    FakeRenderer fake(
        Json{{"docs",
              {{"/plain.xml", description("uuid:plain", "Plain", {{AVT1, "/ctl/avt"}})},
               {"/yamaha.xml",
                description("uuid:yam", "Yamaha", {{AVT1, "/ctl/avt"}}, "Yamaha", yamaha_extra)},
               {"/sonos.xml", description("uuid:sonos", "Kitchen", {{AVT1, "/a"}}, "Sonos, Inc.")},
               {"/claimed.xml", description("uuid:wiim", "WiiM", {{AVT1, "/ctl/avt"}}, "Linkplay")},
               {"/broken.xml", "<root><device>"}}},
             {"big", {{"/huge.xml", MAX_XML * 2}}}});
    DlnaOptions options;
    // A claim sees each description that reaches it and may supply the output itself. Returning
    // null leaves the renderer to the usual sorting.
    options.claims.push_back([](const RendererInfo& info) -> std::shared_ptr<Output> {
        if (info.manufacturer != "Linkplay") return nullptr;
        // Inherits the constructors and changes the kind alone, which is enough to recognise it in
        // the result.
        struct Claimed : DlnaOutput {
            using DlnaOutput::DlnaOutput;
            std::string kind() const override { return "linkplay"; }
        };
        return std::make_shared<Claimed>(info);
    });
    // Besides the documents above, the list has a missing page, a closed port and an address
    // outside the local network. None of them may stop the others from being found.
    Devices found = discover_from(
        {fake.url("/plain.xml"), fake.url("/huge.xml"), fake.url("/missing.xml"),
         fake.url("/sonos.xml"), fake.url("/broken.xml"), fake.url("/yamaha.xml"),
         fake.url("/claimed.xml"), "http://127.0.0.1:9/closed.xml", "http://8.8.8.8/remote.xml"},
        options);
    ASSERT_EQ(found.size(), 3u);
    // Results follow the order of the addresses given: plain, yamaha, claimed. The uid is "dlna:"
    // followed by the UDN.
    EXPECT_EQ(found[0]->describe(), Json({{"uid", "dlna:uuid:plain"},
                                          {"name", "Plain"},
                                          {"kind", "dlna"},
                                          {"model", "Acme Box 2"},
                                          {"ip", "127.0.0.1"}}));
    EXPECT_EQ(found[1]->kind(), "musiccast");
    EXPECT_EQ(found[1]->id, "dlna:uuid:yam");
    // The base ends in a slash and the path begins with one; joined, they keep just one. The cast
    // throws if the object is of another class.
    EXPECT_EQ(dynamic_cast<MusicCastOutput&>(*found[1]).yxc,
              "http://127.0.0.1:1/YamahaExtendedControl/v1/");
    EXPECT_EQ(found[2]->kind(), "linkplay");
    for (const auto& g : fake.gets()) EXPECT_NE(g, "/remote.xml");
}

TEST(DlnaDiscovery, SlowDescriptionsStopTheFetchingOnceItsTimeIsSpent) {
    FakeRenderer fake(Json{{"docs",
                            {{"/a.xml", description("uuid:a", "A", {{AVT1, "/ctl/avt"}})},
                             {"/b.xml", description("uuid:b", "B", {{AVT1, "/ctl/avt"}})},
                             {"/c.xml", description("uuid:c", "C", {{AVT1, "/ctl/avt"}})}}},
                           {"slow", {{"/b.xml", 1.0}}}});
    DlnaOptions options;
    // /b.xml takes a full second. It is begun within the 500 ms and allowed to finish, but by then
    // the budget is spent and /c.xml is not begun.
    options.fetch_budget = std::chrono::milliseconds(500);
    Devices found =
        discover_from({fake.url("/a.xml"), fake.url("/b.xml"), fake.url("/c.xml")}, options);
    ASSERT_EQ(found.size(), 2u) << "what was fetched in time is kept";
    EXPECT_EQ(found[1]->id, "dlna:uuid:b");
    // Shows that /c.xml was never asked for, rather than fetched and thrown away.
    EXPECT_EQ(fake.gets(), (std::vector<std::string>{"/a.xml", "/b.xml"}));
}

TEST(DlnaDiscovery, AClassificationThatNeverEndsIsDropped) {
    FakeRenderer fake(Json{{"docs",
                            {{"/a.xml", description("uuid:a", "A", {{AVT1, "/ctl/avt"}})},
                             {"/b.xml", description("uuid:b", "B", {{AVT1, "/ctl/avt"}})}}}});
    DlnaOptions options;
    // Far below the two seconds that the claim sleeps for uuid:a, so discovery has to return
    // without its answer.
    options.classify_wait = std::chrono::milliseconds(300);
    // Captures nothing, so a claim still asleep when the test returns holds no reference to its
    // locals through the lambda.
    options.claims.push_back([](const RendererInfo& info) -> std::shared_ptr<Output> {
        if (info.udn == "uuid:a") std::this_thread::sleep_for(std::chrono::seconds(2));
        return nullptr;
    });
    Devices found = discover_from({fake.url("/a.xml"), fake.url("/b.xml")}, options);
    // The slow renderer is dropped alone: b comes after it in the list and is still classified in
    // time.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->id, "dlna:uuid:b");
}

}  // namespace
