// The live stream as a Sonos radio station: the fake household in network namespaces
// receives the station from the controller through the real Sonos manager and reads the
// stream from the media server, generation by generation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "elvoria/server/media_server.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "elvoria/youtube/youtube.hpp"
#include "tests/sonos/household.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/youtube/fakes.hpp"
#include "tests/youtube/mp3.hpp"

using namespace elvoria;
using namespace elvoria::testing;
using namespace std::chrono_literals;

namespace {

// Sends sound the whole way from a page's pushes to a speaker: a thread feeds PCM through the
// bridge, the controller publishes it on the media server, and the Sonos manager gives the speaker
// its address. The results are read from the household, whose room state shows what the speaker
// was told and whose media records show what it fetched. Each "started" opens a new numbered
// address, so the two generations are told apart by URL alone.
const std::string KITCHEN = "RINCON_A1400";

// The speaker's requests for one address.
Json requests_for(Household& house, const std::string& uri) {
    // Each call takes a new snapshot, so the byte count of a request that is still open grows from
    // one call to the next.
    Json out = Json::array();
    Json all = house.get();
    for (const auto& m : all["media"])
        if (m["uri"] == uri) out.push_back(m);
    return out;
}

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts.
    return ok();
}

}  // namespace

TEST(SonosStation, TheSpeakerPlaysEachVideosStreamAndStopsWithIt) {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root for network namespaces";
    TempDir dir;
    Household house({{KITCHEN, "Kitchen"}});
    server::MediaServer media([](std::int64_t) { return std::nullopt; }, 0, nullptr, nullptr,
                              dir / "web");
    media.start();
    sonos::ManagerLinks links;
    links.limits.connect = 1500ms;
    links.limits.total = 3000ms;
    sonos::SonosManager manager(media, links);
    ASSERT_EQ(manager.discover().size(), 1u);

    FakeShell shell;
    youtube::YouTube yt(media, manager, &shell);
    youtube::YouTubeBridge bridge(yt);
    // The output is chosen before the first "started", so generation 1 already goes to the
    // kitchen.
    yt.open(KITCHEN);

    // The page's pushes: a tone in 12288-frame blocks, a little faster than real time.
    std::atomic<bool> playing{true};
    // Pushing begins before any "started" and goes on across both generations and the final stop.
    // A block holds 12288 / 48000 = 256 ms of sound against a 100 ms sleep, so the stream does not
    // run dry. The block number gives each tone its first frame, which keeps the wave continuous.
    std::thread page([&] {
        for (long block = 0; playing; ++block) {
            std::string pcm = pcm_tone(block * 12288, 12288, 441);
            static const char* abc =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string b64;
            // Base64 by hand: three bytes form 24 bits, written as four 6-bit characters, so 49152
            // bytes become 65536 characters. The reads at i + 1 and i + 2 have no bounds check and
            // depend on the block size being a multiple of three.
            for (std::size_t i = 0; i < pcm.size(); i += 3) {  // 49152 bytes: no padding
                unsigned v = (static_cast<unsigned char>(pcm[i]) << 16) |
                             (static_cast<unsigned char>(pcm[i + 1]) << 8) |
                             static_cast<unsigned char>(pcm[i + 2]);
                for (int k = 3; k >= 0; --k) b64 += abc[(v >> (6 * k)) & 63];
            }
            bridge.call("push", Json::array({b64}));
            std::this_thread::sleep_for(100ms);
        }
    });

    const std::string base = "x-rincon-mp3radio://" + PROGRAM_IP + ":" +
                             std::to_string(media.port()) + "/live/" + media.token() + "/";
    auto room = [&] { return house.get()["rooms"][KITCHEN]; };

    for (int generation = 1; generation <= 2; ++generation) {
        bridge.call("started", Json::array({"Clip " + std::to_string(generation)}));
        const std::string station = base + std::to_string(generation) + ".mp3";
        ASSERT_TRUE(eventually([&] { return room()["av_uri"] == station; })) << room().dump();
        EXPECT_EQ(room()["state"], "PLAYING");
        // The speaker is given the address in its radio scheme but fetches it over HTTP, and the
        // media records hold the HTTP form.
        const std::string http =
            "http://" + station.substr(std::string("x-rincon-mp3radio://").size());
        // The speaker keeps reading the endless stream: about 40 kB per second.
        ASSERT_TRUE(eventually([&] {
            // Exactly one request is required, so a speaker that dropped the stream and
            // reconnected would fail here. At 40 kB per second, 60000 bytes take about 1.5 s.
            Json r = requests_for(house, http);
            return r.size() == 1 && r[0]["bytes"].get<long long>() > 60000;
        })) << house.get()["media"].dump();
        Json r = requests_for(house, http)[0];
        EXPECT_EQ(r["status"], 200);
        EXPECT_EQ(r["content_type"], "audio/mpeg");
        auto before = r["bytes"].get<long long>();
        std::this_thread::sleep_for(1s);
        // Half of the 40 kB expected in this second, which leaves room for a slow machine.
        EXPECT_GT(requests_for(house, http)[0]["bytes"].get<long long>(), before + 20000);
        std::string station_meta;
        // Keeps only the last call, because the record still holds the one from the previous
        // generation.
        for (const auto& c : house.calls("SetAVTransportURI", KITCHEN)) station_meta = c.dump();
        EXPECT_NE(station_meta.find("Clip " + std::to_string(generation)), std::string::npos)
            << station_meta;
    }

    // Back to the PC: the speaker is told to stop, and its stream ends.
    yt.set_output("");
    EXPECT_TRUE(eventually([&] { return room()["state"] == "STOPPED"; })) << room().dump();
    const std::string last = "http://" + PROGRAM_IP + ":" + std::to_string(media.port()) +
                             "/live/" + media.token() + "/2.mp3";
    // The page thread is still pushing here, so a count that stays the same means the stream was
    // closed, not that the sound ran out. An open stream would add about 28 kB in 700 ms.
    auto ended = requests_for(house, last)[0]["bytes"].get<long long>();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(requests_for(house, last)[0]["bytes"].get<long long>(), ended);
    // The thread calls the bridge, so it has to finish before the controller and the server are
    // shut down.
    playing = false;
    page.join();
    yt.shutdown();
    media.stop();
}
