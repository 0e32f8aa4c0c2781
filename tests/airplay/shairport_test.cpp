// Our client against a real receiver: Debian's shairport-sync in a network namespace of
// its own, writing the PCM it plays to a file. The media server is a loopback fake on our
// side of the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "elvoria/outputs/airplay/airplay.hpp"
#include "elvoria/util/process.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/mdns/link.hpp"

namespace elvoria::outputs::airplay {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Link;

constexpr std::uint16_t RECEIVER_PORT = 5123;

// 440 Hz for the first 1.5 s of the track, 880 Hz after: where a stream began shows.
double pitch_at(double t) {
    return t < 1.5 ? 440.0 : 880.0;
}

// A steady `hz` when given, else the two pitches above.
std::string track_wav(double length, double from, double hz = 0) {
    auto total = static_cast<std::size_t>(length * SAMPLE_RATE);
    auto start = std::min(total, static_cast<std::size_t>(from * SAMPLE_RATE));
    std::string out;
    auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::uint32_t data = static_cast<std::uint32_t>((total - start) * 4);
    out = "RIFF";
    le(36 + data, 4);
    out += "WAVEfmt ";
    le(16, 4), le(1, 2), le(2, 2), le(SAMPLE_RATE, 4), le(SAMPLE_RATE * 4, 4), le(4, 2), le(16, 2);
    out += "data";
    le(data, 4);
    double phase = 0;
    for (std::size_t i = start; i < total; ++i) {
        phase +=
            2 * M_PI * (hz > 0 ? hz : pitch_at(static_cast<double>(i) / SAMPLE_RATE)) / SAMPLE_RATE;
        auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(10000 * std::sin(phase)));
        le(s, 2), le(s, 2);
    }
    return out;
}

struct Heard {
    std::size_t loud_frames = 0;  // frames above the noise floor
    double pitch = 0;             // from zero crossings of the loud part, left channel
};

Heard listen(const std::filesystem::path& pcm) {
    std::ifstream in(pcm, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Heard h;
    std::size_t crossings = 0;
    std::int16_t last = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        auto l = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (std::abs(l) < 200 && std::abs(last) < 200) {
            last = l;
            continue;
        }
        ++h.loud_frames;
        if ((last < 0) != (l < 0)) ++crossings;
        last = l;
    }
    if (h.loud_frames)
        h.pitch = crossings / 2.0 / (static_cast<double>(h.loud_frames) / SAMPLE_RATE);
    return h;
}

class ShairportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::can_make_namespaces()) GTEST_SKIP() << "needs root for namespaces";
        if (!util::find_on_path("shairport-sync"))
            GTEST_SKIP() << "shairport-sync is not installed (scripts/install-deps --tests)";
        dir = std::filesystem::temp_directory_path() /
              ("elvoria-sps-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        link = std::make_unique<Link>();
        link_child =
            &link->spawn({"unshare", "-m", "--propagation", "private",
                          std::string(ELVORIA_SOURCE_DIR) + "/tests/fakes/shairport_peer.sh",
                          dir.string(), "ElvoriaTest", std::to_string(RECEIVER_PORT)});
        // Made after entering our side of the link, so their sockets live there.
        media = std::make_unique<FakeHttp>([](const FakeRequest& r) {
            const std::string hz = r.param("hz");
            return FakeResponse(200,
                                track_wav(std::stod(r.param("len")), std::stod(r.param("s")),
                                          hz.empty() ? 0 : std::stod(hz)),
                                "audio/wav");
        });
        loop = std::make_shared<_Loop>();
        AirPlayOutput::latency = 2200ms;
        DeviceConfig config;
        config.identifier = "0A0B0C0D0E0F";
        config.name = "ElvoriaTest";
        config.address = testing::RESPONDER_IP;
        config.port = RECEIVER_PORT;
        config.has_raop = true;
        out = std::make_shared<AirPlayOutput>(config, loop);
        // The receiver takes a moment to listen.
        for (int i = 0; i < 50; ++i) {
            try {
                out->command("volume", 100);
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
        FAIL() << "shairport-sync never answered";
    }
    void TearDown() override {
        out.reset();
        loop.reset();
        media.reset();
        link.reset();
        std::error_code ec;
        if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir, ec);
    }

    Media track(double length, double position) {
        Media m;
        m.title = "Tone";
        m.artist = "Elvoria";
        m.album = "Tests";
        m.duration = length;
        m.position = position;
        m.url_at = [base = media->base(), length](double s) {
            return base + "/pcm?len=" + std::to_string(length) + "&s=" + std::to_string(s);
        };
        return m;
    }
    bool wait_ended(std::chrono::milliseconds most) {
        auto until = std::chrono::steady_clock::now() + most;
        while (std::chrono::steady_clock::now() < until) {
            if (out->state().value("ended", false)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::filesystem::path dir;
    std::unique_ptr<Link> link;
    util::Child* link_child = nullptr;  // shairport-sync, once the script has become it
    std::unique_ptr<FakeHttp> media;
    std::shared_ptr<_Loop> loop;
    std::shared_ptr<AirPlayOutput> out;
};

// A track shorter than the time the receiver takes to trust our clock plays too.
TEST_F(ShairportTest, PlaysTheWholeTrackAtItsPitch) {
    std::size_t heard_before = 0;
    for (double length : {1.0, 1.4}) {
        SCOPED_TRACE(length);
        out->play(track(length, 0));
        ASSERT_TRUE(wait_ended(15s));
        std::this_thread::sleep_for(500ms);
        Heard h = listen(dir / "pcm.raw");
        EXPECT_NEAR(static_cast<double>(h.loud_frames - heard_before) / SAMPLE_RATE, length, 0.1);
        EXPECT_NEAR(h.pitch, 440, 440 * 0.03);
        heard_before = h.loud_frames;
    }
}

TEST_F(ShairportTest, SeekRestartsAtTheNewPosition) {
    out->play(track(3.0, 0));
    std::this_thread::sleep_for(300ms);
    out->command("seek", 2.0);
    ASSERT_TRUE(wait_ended(15s));
    std::this_thread::sleep_for(500ms);
    Heard h = listen(dir / "pcm.raw");
    // The first stream was torn down before the receiver played it: only the last second.
    EXPECT_NEAR(static_cast<double>(h.loud_frames) / SAMPLE_RATE, 1.0, 0.15);
    EXPECT_NEAR(h.pitch, 880, 880 * 0.03);
}

TEST_F(ShairportTest, PauseLeavesSilence) {
    out->play(track(6.0, 0));
    std::this_thread::sleep_for(3000ms);  // past the receiver's latency
    out->command("pause", nullptr);
    std::this_thread::sleep_for(3000ms);
    double heard = static_cast<double>(listen(dir / "pcm.raw").loud_frames) / SAMPLE_RATE;
    // Played: what was sent before the pause, less what the receiver still held then.
    EXPECT_GT(heard, 0.3);
    EXPECT_LT(heard, 2.9);
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(static_cast<double>(listen(dir / "pcm.raw").loud_frames) / SAMPLE_RATE, heard);
    EXPECT_EQ(out->state()["state"], "paused");
}

// A pause and the play after it resume where the listener stopped hearing: the audio the
// receiver held, or had already played, is neither skipped nor heard twice.
TEST_F(ShairportTest, PauseThenPlayNeitherSkipsNorRepeats) {
    out->play(track(6.0, 0));
    std::this_thread::sleep_for(3200ms);  // about 0.75 s heard, 2.7 s more sent ahead
    out->command("pause", nullptr);
    std::this_thread::sleep_for(1500ms);
    out->command("play", nullptr);
    ASSERT_TRUE(wait_ended(20s));
    std::this_thread::sleep_for(500ms);
    double heard = static_cast<double>(listen(dir / "pcm.raw").loud_frames) / SAMPLE_RATE;
    // Having no sound card to keep time, shairport-sync writes its output about 0.8 s before
    // the time the stream says it plays: that much comes out twice. Resuming where the
    // stream began sending lost 1.8 s.
    EXPECT_GT(heard, 6.0 - 0.3);
    EXPECT_LT(heard, 6.0 + 1.0);
}

// The state reports the receiver's own volume once connected, also when we never set it.
TEST_F(ShairportTest, StateReadsTheReceiversVolume) {
    DeviceConfig config = out->config;
    out.reset();  // the fixture's connection, which set the volume, gives way
    std::this_thread::sleep_for(300ms);
    auto fresh = std::make_shared<AirPlayOutput>(config, loop);
    fresh->play(track(3.0, 0));
    Json state = fresh->state();
    // A new session starts at the receiver's default, whatever the last one set.
    ASSERT_TRUE(state["volume"].is_number_integer()) << state.dump();
    for (int volume : {40, 100}) {
        fresh->command("volume", volume);
        EXPECT_EQ(fresh->state()["volume"], volume);
    }
}

// shairport-sync advertises itself through avahi: our discovery lists it under its name,
// on its address and RTSP port, and the object it gives plays.
TEST_F(ShairportTest, DiscoveryFindsTheReceiver) {
    mdns::BrowseOptions options;
    options.interfaces = {link->browser_interface()};
    auto family = airplay_family(options);
    EXPECT_EQ(family.key, "airplay");
    std::shared_ptr<AirPlayOutput> found;
    for (int round = 0; round < 3 && !found; ++round)
        for (const auto& device : family.discover(3.0))
            if (device->name() == "ElvoriaTest")
                found = std::dynamic_pointer_cast<AirPlayOutput>(device);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind(), "airplay");
    EXPECT_EQ(found->host, testing::RESPONDER_IP);
    EXPECT_EQ(found->config.port, RECEIVER_PORT);
    EXPECT_EQ(found->id.rfind("airplay:", 0), 0u);
    EXPECT_GT(found->id.size(), std::string("airplay:").size());
    out.reset();  // the fixture's own connection gives way
    std::this_thread::sleep_for(300ms);
    found->command("volume", 100);
    found->play(track(1.4, 0));
    ASSERT_TRUE([&] {
        for (int i = 0; i < 300; ++i) {
            if (found->state().value("ended", false)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }());
    std::this_thread::sleep_for(500ms);
    Heard h = listen(dir / "pcm.raw");
    EXPECT_NEAR(static_cast<double>(h.loud_frames) / SAMPLE_RATE, 1.4, 0.1);
}

// Heard seconds per pitch: the PCM cut in 100 ms windows; each one that is loud throughout
// goes to the nearest of `pitches` its zero crossings name (-1 when none is within 30 Hz),
// one loud in part (a track's first or last) to its loud neighbour's, for its loud part.
// Crossings count with some hysteresis, so that near-silence adds none.
std::map<double, double> heard_per_pitch(const std::filesystem::path& pcm,
                                         const std::vector<double>& pitches) {
    std::ifstream in(pcm, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    constexpr std::size_t WINDOW = SAMPLE_RATE / 10;
    constexpr double SINE_LOUD = 0.87;  // of a sine of amplitude 10000, above 2000
    struct Window {
        double loud = 0;  // share of the window
        std::optional<double> pitch;
    };
    std::vector<Window> windows;
    for (std::size_t at = 0; at + WINDOW * 4 <= bytes.size(); at += WINDOW * 4) {
        std::size_t loud = 0, flips = 0;
        int sign = 0;
        for (std::size_t i = 0; i < WINDOW; ++i) {
            std::size_t b = at + i * 4;
            auto l = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[b]) |
                                               (static_cast<unsigned char>(bytes[b + 1]) << 8));
            if (std::abs(l) > 2000) ++loud;
            int now = l > 1000 ? 1 : l < -1000 ? -1 : sign;
            if (sign && now != sign) ++flips;
            sign = now;
        }
        Window w;
        w.loud = static_cast<double>(loud) / WINDOW / SINE_LOUD;
        if (w.loud >= 0.97) {
            double pitch = flips / 2.0 * 10;
            auto nearest = std::min_element(
                pitches.begin(), pitches.end(),
                [&](double a, double b) { return std::abs(a - pitch) < std::abs(b - pitch); });
            w.pitch = std::abs(*nearest - pitch) <= 30 ? *nearest : -1;
        }
        windows.push_back(w);
    }
    std::map<double, double> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::optional<double> pitch = windows[i].pitch;
        if (!pitch && windows[i].loud > 0.02) {
            if (i > 0 && windows[i - 1].pitch)
                pitch = windows[i - 1].pitch;
            else if (i + 1 < windows.size() && windows[i + 1].pitch)
                pitch = windows[i + 1].pitch;
            else
                pitch = -1;
        }
        if (pitch) out[*pitch] += 0.1 * std::min(1.0, windows[i].loud);
    }
    return out;
}

// An album as the page plays it: each track once it has ended, then pauses and plays.
// The receiver keeps a session's ports until the session's connection ends: a client that
// began every session on one connection ran it out of ports after a few tracks.
TEST_F(ShairportTest, AnAlbumThenPausesAndPlays) {
    constexpr int TRACKS = 10;
    constexpr double LENGTH = 2.0;
    std::vector<double> pitches;
    for (int i = 0; i < TRACKS + 1; ++i) pitches.push_back(300 + 80 * i);
    auto tone = [&](int i, double length) {
        Media m = track(length, 0);
        m.url_at = [base = media->base(), length,
                    pitch = pitches[static_cast<std::size_t>(i)]](double s) {
            return base + "/pcm?len=" + std::to_string(length) + "&s=" + std::to_string(s) +
                   "&hz=" + std::to_string(pitch);
        };
        return m;
    };
    auto ended = [&] {
        // As often as the page asks.
        for (auto until = std::chrono::steady_clock::now() + 15s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms))
            if (out->state().value("ended", false)) return true;
        return false;
    };
    for (int i = 0; i < TRACKS; ++i) {
        SCOPED_TRACE(i);
        out->play(tone(i, LENGTH));
        ASSERT_TRUE(ended());
    }
    constexpr double LONG = 8.0;
    out->play(tone(TRACKS, LONG));
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(2800ms);  // past the receiver's latency: some heard
        out->command("pause", nullptr);
        std::this_thread::sleep_for(300ms);
        out->command("play", nullptr);
    }
    ASSERT_TRUE(ended());
    std::this_thread::sleep_for(500ms);
    auto heard = heard_per_pitch(dir / "pcm.raw", pitches);
    for (int i = 0; i < TRACKS; ++i)
        EXPECT_NEAR(heard[pitches[static_cast<std::size_t>(i)]], LENGTH, 0.15) << pitches[i];
    // Each resume comes out about 0.8 s early (see PauseThenPlayNeitherSkipsNorRepeats).
    EXPECT_GT(heard[pitches[TRACKS]], LONG - 0.3);
    EXPECT_LT(heard[pitches[TRACKS]], LONG + 5 * 1.0);
    EXPECT_LT(heard[-1], 0.3) << "heard at no track's pitch";
    EXPECT_TRUE(link_child->running()) << "shairport-sync exited";
}

}  // namespace
}  // namespace elvoria::outputs::airplay
