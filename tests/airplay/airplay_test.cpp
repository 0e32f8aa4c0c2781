/*
 * Runs the AirPlay output against a fake receiver and a fake media server in the same process, and
 * checks what was heard down to the sample. A test makes a device, hands it a Media whose address
 * function points at the fake server, polls the device's state, then compares the receiver's
 * record of requests and decoded streams with the same tone computed here. Because one tone
 * function feeds both the served WAV and the expected samples, a lost, repeated or shifted frame
 * shows as a difference. The last tests need no device: they check discovery, RTSP reply parsing
 * and ALAC framing on fixed input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "elvoria/outputs/airplay/airplay.hpp"
#include "elvoria/outputs/airplay/rtsp.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/fakes/raop_receiver.hpp"

namespace elvoria::outputs::airplay {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FakeRaopReceiver;
using testing::FakeRequest;
using testing::FakeResponse;

// A 440 Hz tone on the left channel, 660 Hz on the right: sample i of the whole track.
std::int16_t tone(std::size_t frame, int channel, int rate = SAMPLE_RATE) {
    // The two channels differ in pitch so that swapped channels fail a comparison. The value
    // depends only on the frame's index in the whole track, so a stream begun in the middle can be
    // checked without playing what precedes it.
    double f = channel == 0 ? 440.0 : 660.0;
    return static_cast<std::int16_t>(
        std::lround(12000 * std::sin(2 * M_PI * f * static_cast<double>(frame) / rate)));
}

// Appends the lowest bytes of v, least significant first, as WAV fields need: le(out, 16, 4) adds
// 10 00 00 00 in hex.
void le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// What the media server's decoded-audio route sends: WAV from frame int(seconds * rate).
std::string wav_from(double track_seconds, double from, std::uint32_t rate = SAMPLE_RATE) {
    // Both products are cut down to whole frames, as in expected_from; rounding them differently
    // would shift the comparison by a frame. For 1.0 s from 0.6 s at 44100 Hz, total is 44100 and
    // start 26460. A start past the end is held to total and gives a valid WAV with no samples.
    auto total = static_cast<std::size_t>(track_seconds * rate);
    auto start = std::min(total, static_cast<std::size_t>(from * rate));
    std::string data;
    for (std::size_t i = start; i < total; ++i)
        for (int c = 0; c < 2; ++c)
            le(data, static_cast<std::uint16_t>(tone(i, c, static_cast<int>(rate))), 2);
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data chunk's head make 36, plus the samples.
    le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    // The format chunk: 16 bytes long, PCM, two channels, the rate, bytes per second, 4 bytes per
    // frame, 16 bits per sample.
    le(out, 16, 4);
    le(out, 1, 2);
    le(out, 2, 2);
    le(out, rate, 4);
    le(out, rate * 4, 4);
    le(out, 4, 2);
    le(out, 16, 2);
    out += "data";
    le(out, static_cast<std::uint32_t>(data.size()), 4);
    return out + data;
}

// The interleaved samples a receiver should have decoded, left first, always at the receiver's
// rate. A start at or past the end gives an empty list.
std::vector<std::int16_t> expected_from(double track_seconds, double from) {
    auto total = static_cast<std::size_t>(track_seconds * SAMPLE_RATE);
    std::vector<std::int16_t> out;
    for (std::size_t i = static_cast<std::size_t>(from * SAMPLE_RATE); i < total; ++i)
        for (int c = 0; c < 2; ++c) out.push_back(tone(i, c));
    return out;
}

// UDP sockets this process holds, found by their inodes in the namespace's tables.
std::size_t udp_sockets() {
    std::set<std::string> udp;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles and is dropped.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            udp.insert(field);  // the tenth column
        }
    }
    // Only descriptors of this process are counted, though the tables list the sockets of the
    // whole network namespace. The fake receiver lives in this process too, so its sockets are
    // part of the count.
    std::size_t count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed by another thread between the listing and this read; the
        // error code makes that a skipped entry instead of an exception.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // The link reads like socket:[12345]: skipping 8 characters and dropping the closing
        // bracket, 9 in all, leaves the inode 12345 to look up.
        if (!ec && target.rfind("socket:[", 0) == 0 &&
            udp.count(target.substr(8, target.size() - 9)))
            ++count;
    }
    return count;
}

// Gives each test a media server, an event loop and helpers to build devices and tracks. The
// tracks' address functions capture the fixture, so no Media may be used after its test ends.
class AirPlayTest : public ::testing::Test {
  protected:
    // These are static members shared by every device, so they must be set before one is made. The
    // short latency keeps the tests quick, and the time-out is the yardstick for how soon failures
    // must be reported.
    void SetUp() override {
        AirPlayOutput::latency = 100ms;
        AirPlayOutput::network_timeout = 2000ms;
    }

    // /pcm?len=L&s=S: a WAV of a track of L seconds from S; /bad: what an undecodable
    // track gets.
    FakeHttp media{[](const FakeRequest& r) {
        if (r.path == "/bad") return FakeResponse(415, "", "text/plain");
        // The rate changes only the served file; expected_from stays at the receiver's rate, so
        // /pcm48 streams cannot be compared sample for sample.
        const std::uint32_t rate = r.path == "/pcm48" ? 48000 : SAMPLE_RATE;
        return FakeResponse(200, wav_from(std::stod(r.param("len")), std::stod(r.param("s")), rate),
                            "audio/wav");
    }};
    // Shared by all devices of one test, so a failure on one device can be checked not to harm the
    // next. Each test gets a fresh one.
    std::shared_ptr<_Loop> loop = std::make_shared<_Loop>();

    // The raop_txt entry et is what makes the device see a receiver that wants encryption: "0,1"
    // for one that does, "0" for a plain one. The name Salon comes back in the error messages the
    // tests compare.
    std::shared_ptr<AirPlayOutput> device(std::uint16_t port, bool encrypted = false,
                                          KeySource key = {}) {
        DeviceConfig config;
        config.identifier = "AABBCCDDEEFF";
        config.name = "Salon";
        config.address = "127.0.0.1";
        config.port = port;
        config.has_raop = true;
        config.raop_txt = {{"et", encrypted ? "0,1" : "0"}};
        return std::make_shared<AirPlayOutput>(config, loop, std::move(key));
    }

    Media track(double length, double position = 0, const std::string& path = "/pcm") {
        Media m;
        m.title = "Tone";
        m.artist = "Elvoria";
        m.album = "Tests";
        m.duration = length;
        m.position = position;
        // Each address the output asks for leaves its position in the asked list, which lets tests
        // tell that a stream was started, how often and from where.
        m.url_at = [this, length, path](double s) {
            std::lock_guard lock(asked_mutex);
            asked.push_back(s);
            return media.base() + path + "?len=" + std::to_string(length) +
                   "&s=" + std::to_string(s);
        };
        return m;
    }

    // Polls until `pred(state)` holds; a failing state is given as {"error": message}.
    Json wait_state(AirPlayOutput& out, const std::function<bool(const Json&)>& pred,
                    std::chrono::milliseconds most = 8000ms) {
        // When the time runs out the last state is returned as it is, so callers must check it
        // themselves. A failure is reported by a single state() call: a predicate that does not
        // accept "error" lets the next poll overwrite it.
        auto until = std::chrono::steady_clock::now() + most;
        Json s;
        while (std::chrono::steady_clock::now() < until) {
            try {
                s = out.state();
            } catch (const std::exception& e) {
                s = Json{{"error", e.what()}};
            }
            if (pred(s)) return s;
            std::this_thread::sleep_for(20ms);
        }
        return s;
    }

    // Guards the list below while an address function adds to it.
    std::mutex asked_mutex;
    std::vector<double> asked;
};

TEST_F(AirPlayTest, TrackPlaysToItsEndSampleForSample) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->play(track(0.8));
    // The default matters: a state that holds only an error has no "ended" key.
    Json s = wait_state(*out, [](const Json& j) { return j.value("ended", false); });
    EXPECT_EQ(s["state"], "stopped");
    EXPECT_LE(s["position"].get<double>(), 0.8);
    auto streams = receiver.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0], expected_from(0.8, 0));
    EXPECT_EQ(receiver.bad_packets(), 0);
    auto methods = receiver.methods();
    // How many there are depends on how often the state was polled, so they would make the order
    // below vary from run to run.
    std::erase(methods, "GET_PARAMETER");  // the volume, read by each state
    std::vector<std::string> want{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER"};
    ASSERT_GE(methods.size(), want.size());
    // Only the beginning is compared, since further SET_PARAMETER requests may follow before the
    // TEARDOWN.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), methods.begin()));
    EXPECT_EQ(methods.back(), "TEARDOWN");
    auto requests = receiver.requests();
    // The indexes 1 and 4 are those of ANNOUNCE and the first SET_PARAMETER in the unfiltered
    // list, so they hold only while no volume read comes among the first five requests.
    EXPECT_NE(requests[1].body.find("a=rtpmap:96 AppleLossless"), std::string::npos);
    // The title's tag, its length 4 in four big-endian bytes, then the text: 12 bytes. The count
    // must be given, as the string would otherwise end at the first zero byte.
    EXPECT_NE(requests[4].body.find(std::string("minm\0\0\0\4Tone", 12)), std::string::npos);
}

// A 48 kHz source reaches the 44.1 kHz receiver resampled: its length and its pitch kept.
TEST_F(AirPlayTest, SourceAtAnotherRateIsResampled) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->play(track(1.0, 0, "/pcm48"));
    Json s = wait_state(*out, [](const Json& j) { return j.value("ended", false); });
    ASSERT_FALSE(s.contains("error")) << s.dump();
    auto streams = receiver.streams();
    ASSERT_EQ(streams.size(), 1u);
    const auto& got = streams[0];
    const double frames = static_cast<double>(got.size()) / 2;
    // The resampler may gain or lose a little at the edges, so one percent is allowed, 441 frames
    // either way.
    EXPECT_NEAR(frames, SAMPLE_RATE, SAMPLE_RATE * 0.01);
    // Upward zero crossings of the left channel, away from the filter's edges.
    int crossings = 0;
    // Steps over whole frames, so only left samples are read. 4410 frames, a tenth of a second,
    // are skipped at each end.
    for (std::size_t i = 2 * 4410; i + 2 < got.size() - 2 * 4410; i += 2)
        if (got[i] < 0 && got[i + 2] >= 0) ++crossings;
    // The remaining 0.8 s of a 440 Hz tone cross zero upwards 352 times. Samples played at the
    // wrong rate would give about 383 or 404 crossings instead.
    EXPECT_NEAR(crossings, 440 * 0.8, 4);
}

// A receiver that asks for RSA encryption gets the AES key wrapped for its key pair and
// audio it can only decode with that key.
TEST_F(AirPlayTest, EncryptedReceiverGetsTheSamples) {
    // The receiver is given the whole pair to unwrap the AES key; the device only ever sees the
    // public half, written out as PEM below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair(EVP_RSA_gen(2048), EVP_PKEY_free);
    ASSERT_TRUE(pair);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), pair.get()), 1);
    char* pem = nullptr;
    long size = BIO_get_mem_data(bio.get(), &pem);
    // BIO_get_mem_data points into the BIO's own memory and the text has no closing zero, so it is
    // copied with its size.
    const std::string key(pem, static_cast<std::size_t>(size));
    struct Case {
        bool asks;
        bool volume_first;  // the connection is opened by a volume change
    };
    // The plain case also has a key source, which shows that having a key does not by itself turn
    // encryption on.
    for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, false}}) {
        const bool asks = c.asks;
        SCOPED_TRACE(std::string(asks ? "asks for RSA" : "plain") +
                     (c.volume_first ? ", volume first" : ""));
        FakeRaopReceiver receiver(0, asks ? pair.get() : nullptr);
        auto out = device(receiver.port(), asks, [key] { return key; });
        if (c.volume_first) out->command("volume", 70);
        out->play(track(0.5));
        Json s = wait_state(*out, [](const Json& j) { return j.value("ended", false); });
        EXPECT_TRUE(s.value("ended", false));
        auto requests = receiver.requests();
        // Searched for by name because its place in the list depends on what opened the
        // connection.
        auto at = std::find_if(requests.begin(), requests.end(),
                               [](const auto& r) { return r.method == "ANNOUNCE"; });
        ASSERT_NE(at, requests.end());
        const std::string announce = at->body;
        EXPECT_EQ(announce.find("a=rsaaeskey:") != std::string::npos, asks);
        ASSERT_EQ(receiver.streams().size(), 1u);
        EXPECT_EQ(receiver.streams()[0], expected_from(0.5, 0));
        EXPECT_EQ(receiver.bad_packets(), 0);
    }
}

// From 0.6 s of a 1 s track, 17640 frames must arrive. The single entry in asked shows that the
// stream was opened at the position directly, not at 0 and then moved.
TEST_F(AirPlayTest, PlayStartsAtTheRecordsPosition) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->play(track(1.0, 0.6));
    Json s = wait_state(*out, [](const Json& j) { return j.value("ended", false); });
    EXPECT_TRUE(s.value("ended", false));
    ASSERT_EQ(receiver.streams().size(), 1u);
    EXPECT_EQ(receiver.streams()[0], expected_from(1.0, 0.6));
    EXPECT_EQ(asked, std::vector<double>{0.6});
}

TEST_F(AirPlayTest, PauseSeekWhilePausedThenPlayStartsThere) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->play(track(3.0));
    std::this_thread::sleep_for(800ms);
    out->command("pause", nullptr);
    Json s = out->state();
    EXPECT_EQ(s["state"], "paused");
    double at = s["position"].get<double>();
    // Counted from when the listener began to hear: the latency and the receivers' offset.
    EXPECT_GT(at, 0.3);
    // About 0.8 s have passed, 0.35 s of which are the delay before sound is heard; 0.3 s are left
    // for a slow machine, so the limit is 0.75 s.
    EXPECT_LT(at, 0.8 - 0.35 + 0.3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(out->state()["position"].get<double>(), at);  // the clock stands while paused
    out->command("seek", 2.5);
    EXPECT_EQ(out->state()["position"].get<double>(), 2.5);
    EXPECT_EQ(asked.size(), 1u);  // a seek while paused starts nothing
    out->command("play", nullptr);
    s = wait_state(*out, [](const Json& j) { return j.value("ended", false); });
    EXPECT_TRUE(s.value("ended", false));
    EXPECT_EQ(asked, (std::vector<double>{0, 2.5}));
    auto streams = receiver.streams();
    // A pause ended the first session, so the resumed audio counts as a second stream, and it must
    // begin exactly at the sought position.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1], expected_from(3.0, 2.5));
    // Nothing of the first stream came after the pause.
    EXPECT_LT(streams[0].size(), expected_from(3.0, 0).size() / 2);
}

// Covers a play during a play. Unlike a play after a pause or stop, it keeps the session, and the
// replaced stream must not pass for a track that ended, which a player would take as the cue for
// the next one.
TEST_F(AirPlayTest, NewPlayReplacesTheRunningStreamWithoutEndingIt) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->play(track(5.0));
    std::this_thread::sleep_for(300ms);
    out->play(track(3.0, 1.0));
    Json s = out->state();
    EXPECT_NE(s["state"], "stopped");
    EXPECT_FALSE(s["ended"].get<bool>());
    std::this_thread::sleep_for(300ms);
    s = out->state();  // the old stream's end reports nothing
    EXPECT_FALSE(s["ended"].get<bool>());
    EXPECT_EQ(s["state"], "playing");
    out->command("stop", nullptr);
    std::this_thread::sleep_for(300ms);
    s = out->state();
    // A stop asked for by the listener reads as paused; "stopped" is what the other tests see
    // after an end or a failure.
    EXPECT_EQ(s["state"], "paused");
    EXPECT_FALSE(s["ended"].get<bool>());
    auto streams = receiver.streams();
    ASSERT_EQ(streams.size(), 2u);
    // The session stays: the receiver drops what it held and the new audio follows on.
    auto methods = receiver.methods();
    std::erase(methods, "GET_PARAMETER");
    // One RECORD with one FLUSH tells a kept session from a new one: a second session would have
    // brought a second RECORD.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "RECORD"), 1);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "FLUSH"), 1);
    EXPECT_EQ(methods.back(), "TEARDOWN");
    auto want = expected_from(3.0, 1.0);
    // The stop cut the second stream short, so only its beginning can be compared. The check for
    // samples keeps the comparison from passing on nothing, and the one on the size keeps
    // std::equal from reading past the expected ones.
    ASSERT_GT(streams[1].size(), 0u);
    ASSERT_LE(streams[1].size(), want.size());
    EXPECT_TRUE(std::equal(streams[1].begin(), streams[1].end(), want.begin()));
}

// Receivers keep a session's ports while its connection stands and take one session per
// connection: each new session, after an end, a pause or a stop, comes on a connection of
// its own, and one that ends leaves none of its sockets behind.
TEST_F(AirPlayTest, EachSessionHasAConnectionOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(AirPlayOutput&)> between;
    };
    // An ASSERT inside this lambda leaves the lambda only, not the test, so the checks after a
    // call still run.
    auto ended = [this](AirPlayOutput& out) {
        Json s = wait_state(out, [](const Json& j) { return j.value("ended", false); });
        ASSERT_TRUE(s.value("ended", false)) << s.dump();
    };
    for (const Case& c :
         {Case{"ended", ended},
          Case{"paused", [](AirPlayOutput& out) { out.command("pause", nullptr); }},
          Case{"stopped", [](AirPlayOutput& out) { out.command("stop", nullptr); }}}) {
        SCOPED_TRACE(c.name);
        FakeRaopReceiver receiver;
        // Taken after the receiver is up and before the device exists, so that only what sessions
        // open and fail to close can raise the later count.
        const std::size_t before = udp_sockets();
        auto out = device(receiver.port());
        out->play(track(0.4));
        // Long enough for the session to begin, and well inside the 0.4 s track, so pause and stop
        // fall in the middle of it.
        std::this_thread::sleep_for(100ms);
        c.between(*out);
        out->play(track(0.6));
        ended(*out);
        EXPECT_EQ(udp_sockets(), before);
        auto streams = receiver.streams();
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[1], expected_from(0.6, 0));
        // With two streams, two connections and two TEARDOWNs, each session was closed and had a
        // connection to itself.
        EXPECT_EQ(receiver.connections(), 2);
        auto methods = receiver.methods();
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "TEARDOWN"), 2);
    }
}

// Each at once: a receiver that ends the session in the middle of setting it up is not
// waited for until the network time-out.
TEST_F(AirPlayTest, StreamFailuresAreReportedOnce) {
    struct Case {
        const char* name;
        // Zero here and an empty close_on leave the receiver behaving normally, so each case has a
        // single cause of failure.
        int drop_after;
        std::string close_on;
        std::string path;
        std::string message;
    };
    for (const Case& c :
         {Case{"undecodable", 0, "", "/bad", "AirPlay Salon : ce titre ne peut pas être lu"},
          Case{"receiver drops", 20, "", "/pcm", "AirPlay Salon : l'enceinte ne répond pas"},
          Case{"session ended at SETUP", 0, "SETUP", "/pcm",
               "AirPlay Salon : l'enceinte ne répond pas"}}) {
        SCOPED_TRACE(c.name);
        FakeRaopReceiver receiver(c.drop_after);
        receiver.close_on(c.close_on);
        auto out = device(receiver.port());
        const auto asked = std::chrono::steady_clock::now();
        // In these cases play() itself returns without throwing; the failure comes later, through
        // state().
        out->play(track(4.0, 0, c.path));
        Json s = wait_state(*out, [](const Json& j) { return j.contains("error"); });
        ASSERT_TRUE(s.contains("error")) << s.dump();
        // Half the time-out is one second. A failure found only by waiting for the receiver would
        // take the full two and fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, AirPlayOutput::network_timeout / 2);
        EXPECT_EQ(s["error"], c.message);
        s = out->state();  // once only, then a normal state
        EXPECT_EQ(s["state"], "stopped");
        EXPECT_FALSE(s["ended"].get<bool>());
    }
}

TEST_F(AirPlayTest, RefusedConnectionFailsPlay) {
    // A port that was just in use and then released: nothing listens there, so the connection is
    // refused at once.
    std::uint16_t closed;
    {
        FakeRaopReceiver gone;
        closed = gone.port();
    }
    auto out = device(closed);
    // With no connection there is no stream to report through, so here play() throws, unlike the
    // failures in the middle of a stream.
    try {
        out->play(track(1.0));
        FAIL() << "play went through";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "AirPlay Salon : l'enceinte ne répond pas");
    }
    Json s = out->state();
    EXPECT_EQ(s["state"], "stopped");
    // The loop survives for the next device.
    FakeRaopReceiver receiver;
    auto other = device(receiver.port());
    other->command("volume", 55);
    EXPECT_EQ(other->state()["volume"], 55);
}

TEST_F(AirPlayTest, VolumeAndCommands) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    // Nothing was set and no receiver has been asked yet, so the volume is null and not a made-up
    // number.
    EXPECT_TRUE(out->state()["volume"].is_null());
    out->play(track(3.0));
    struct Case {
        Json value;
        int volume;
        const char* db;
    };
    // The scale runs over 30 dB: 55 gives -30 + 30 * 0.55 = -13.5. Numbers in a text are accepted,
    // 140 is held to 100, and 0 is sent as -144, which mutes, instead of -30.
    for (const Case& c : {Case{55, 55, "volume: -13.500000"}, Case{"100", 100, "volume: 0.000000"},
                          Case{140, 100, "volume: 0.000000"}, Case{0, 0, "volume: -144.000000"}}) {
        out->command("volume", c.value);
        EXPECT_EQ(out->state()["volume"], c.volume);
        auto requests = receiver.requests();
        // Searched from the newest back, as the track's texts also travel in SET_PARAMETER
        // requests.
        auto set = std::find_if(requests.rbegin(), requests.rend(),
                                [](const auto& r) { return r.method == "SET_PARAMETER"; });
        ASSERT_NE(set, requests.rend());
        EXPECT_EQ(set->body, std::string(c.db) + "\r\n");
    }
    try {
        out->command("shuffle", nullptr);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "commande inconnue : shuffle");
    }
    out->command("stop", nullptr);
}

// The volume comes from the receiver, which its own remote may have moved; a receiver
// that cannot say gives none.
TEST_F(AirPlayTest, VolumeIsReadFromTheReceiver) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->command("volume", 80);
    EXPECT_EQ(out->state()["volume"], 80);  // held for the stream, not yet the receiver's
    out->play(track(3.0));
    EXPECT_EQ(out->state()["volume"], 80);
    struct Case {
        double db;
        int volume;
    };
    // The same scale backwards: -15 is halfway up the 30 dB, so 50, and -7.5 gives 75. Both the
    // bottom of the scale and the mute value read as 0.
    for (const Case& c :
         {Case{-15.0, 50}, Case{-7.5, 75}, Case{-30.0, 0}, Case{-144.0, 0}, Case{0.0, 100}}) {
        receiver.set_volume_db(c.db);
        EXPECT_EQ(out->state()["volume"], c.volume) << c.db;
    }
    receiver.answer_volume(false);
    EXPECT_TRUE(out->state()["volume"].is_null());
}

// A pause ends the session, and the receiver forgets its volume with it: the next session
// begins with the listener's, also when it was last moved on the receiver itself.
TEST_F(AirPlayTest, TheVolumeOutlivesItsSession) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->command("volume", 80);
    out->play(track(3.0));
    EXPECT_EQ(out->state()["volume"], 80);  // after the session began, with our volume
    receiver.set_volume_db(-15.0);
    // This read is what lets the device learn of the change made on the receiver; the 50 it finds
    // is the volume kept for the next session.
    EXPECT_EQ(out->state()["volume"], 50);
    out->command("pause", nullptr);
    receiver.set_volume_db(-30.0);  // what a fresh session would start at
    // Still 50, so with no session the kept value is used and the receiver's -30 is not picked up.
    EXPECT_EQ(out->state()["volume"], 50);
    out->command("play", nullptr);
    EXPECT_EQ(out->state()["volume"], 50);  // also waits for the new session
    auto requests = receiver.requests();
    auto announce = std::find_if(requests.rbegin(), requests.rend(),
                                 [](const auto& r) { return r.method == "ANNOUNCE"; });
    ASSERT_NE(announce, requests.rend());
    // Going from the newest request back to the last ANNOUNCE covers just the new session; a
    // volume sent in the first one cannot satisfy the check. The "volume: " prefix leaves out
    // SET_PARAMETER requests with other content.
    auto set = std::find_if(requests.rbegin(), announce, [](const auto& r) {
        return r.method == "SET_PARAMETER" && r.body.rfind("volume: ", 0) == 0;
    });
    ASSERT_NE(set, announce) << "no volume in the new session";
    EXPECT_EQ(set->body, "volume: -15.000000\r\n");
}

// A receiver that was still starting its player when the session's volume came would
// play at its default: the volume goes again once it has asked for our clock.
TEST_F(AirPlayTest, TheVolumeGoesAgainOnceTheReceiverHasOurClock) {
    FakeRaopReceiver receiver;
    auto out = device(receiver.port());
    out->command("volume", 80);
    out->play(track(3.0));
    std::vector<std::string> volumes;
    // Waits at most 2 s. The list is rebuilt at each turn, since requests() returns all of them
    // and not only the new ones.
    for (int i = 0; i < 40 && volumes.size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        volumes.clear();
        for (const auto& r : receiver.requests())
            if (r.method == "SET_PARAMETER" && r.body.rfind("volume: ", 0) == 0)
                volumes.push_back(r.body);
    }
    // 80 is -30 + 30 * 0.8 = -6 dB, and the repeat must carry the same value as the first.
    EXPECT_EQ(volumes, (std::vector<std::string>(2, "volume: -6.000000\r\n")));
    out->command("stop", nullptr);
}

// Packets UDP lost are sent again when the receiver asks, and land in their place.
TEST_F(AirPlayTest, LostPacketsAreSentAgain) {
    FakeRaopReceiver receiver;
    receiver.lose_every(7);
    auto out = device(receiver.port());
    out->play(track(1.0));
    Json s = wait_state(*out, [](const Json& j) { return j.value("ended", false); });
    ASSERT_TRUE(s.value("ended", false)) << s.dump();
    // Proves that packets were really lost and asked for again; without it the test would also
    // pass on a receiver that dropped nothing.
    EXPECT_GT(receiver.resent_packets(), 10);
    ASSERT_EQ(receiver.streams().size(), 1u);
    EXPECT_EQ(receiver.streams()[0], expected_from(1.0, 0));
}

// The key comes from a file named in the settings, read when a stream starts: only a
// receiver that asks for encryption needs it, and one that cannot be read fails the play.
TEST_F(AirPlayTest, KeyFileIsReadForReceiversThatAskForIt) {
    // An empty setting gives an empty key source, not one that fails when called.
    EXPECT_FALSE(key_file(""));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair(EVP_RSA_gen(2048), EVP_PKEY_free);
    ASSERT_TRUE(pair);
    // The process id keeps test runs going on at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() /
               ("elvoria-airplay-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the file, and so writes it out, before a device reads it.
        std::unique_ptr<FILE, decltype(&fclose)> f(fopen((dir / "key.pem").c_str(), "w"), fclose);
        ASSERT_EQ(PEM_write_PUBKEY(f.get(), pair.get()), 1);
    }
    { std::ofstream(dir / "empty.pem"); }
    struct Case {
        const char* file;
        bool asks;
        bool plays;
    };
    // The last case is the telling one: the file is missing, yet a plain receiver plays, so the
    // key was not read.
    for (const Case& c : {Case{"key.pem", true, true}, Case{"missing.pem", true, false},
                          Case{"empty.pem", true, false}, Case{"missing.pem", false, true}}) {
        SCOPED_TRACE(std::string(c.file) + (c.asks ? " asks" : " plain"));
        FakeRaopReceiver receiver(0, c.asks ? pair.get() : nullptr);
        // Outside the try on purpose: naming a missing or empty file must not throw here, only
        // when play() needs the key.
        auto out = device(receiver.port(), c.asks, key_file((dir / c.file).string()));
        try {
            out->play(track(0.3));
            EXPECT_TRUE(c.plays);
            wait_state(*out, [](const Json& j) { return j.value("ended", false); });
            ASSERT_EQ(receiver.streams().size(), 1u);
            EXPECT_EQ(receiver.streams()[0], expected_from(0.3, 0));
            EXPECT_EQ(receiver.bad_packets(), 0);
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.plays) << e.what();
            EXPECT_STREQ(e.what(),
                         "AirPlay Salon : la clé de chiffrement de l'enceinte est illisible");
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(AirPlayDiscoveryTest, ReceiversAndSonos) {
    auto service = [](std::string instance, std::string type, std::string address,
                      std::vector<mdns::TxtPair> txt) {
        mdns::Service s;
        s.instance = instance;
        s.name = instance + "." + type;
        s.type = type;
        s.addresses = {address};
        s.port = 7000;
        s.txt = std::move(txt);
        s.has_txt = true;
        return s;
    };
    // Five services make three receivers. The RAOP name carries the identifier before the @, the
    // AirPlay one gives it in deviceid with colons: 00:11:22:33:44:55 and 001122334455 are the
    // same device.
    std::vector<mdns::Service> found{
        service("001122334455@Cuisine", RAOP_SERVICE, "192.168.1.20", {{"am", "AudioAccessory"}}),
        service("Cuisine", AIRPLAY_SERVICE, "192.168.1.20",
                {{"deviceid", "00:11:22:33:44:55"}, {"model", "HomePod"}}),
        service("66778899AABB@Bureau", RAOP_SERVICE, "192.168.1.30", {}),
        service("Bureau", AIRPLAY_SERVICE, "192.168.1.30",
                {{"deviceid", "66:77:88:99:AA:BB"}, {"manufacturer", "SONOS"}}),
        service("Garage", AIRPLAY_SERVICE, "192.168.1.40", {{"deviceid", "CC:CC:CC:CC:CC:CC"}}),
    };
    auto receivers = receivers_from(found);
    ASSERT_EQ(receivers.size(), 3u);
    EXPECT_EQ(receivers[0].identifier, "001122334455");
    EXPECT_EQ(receivers[0].name, "Cuisine");
    // Both records name a model; the AirPlay one wins over the RAOP "am" text.
    EXPECT_EQ(receivers[0].model, "HomePod");
    EXPECT_EQ(receivers[0].address, "192.168.1.20");
    EXPECT_TRUE(receivers[0].has_raop && receivers[0].has_airplay);
    EXPECT_FALSE(is_sonos_airplay(receivers[0]));
    // Bureau's RAOP record has no texts at all, so the maker can only be known once the two
    // records are joined.
    EXPECT_TRUE(is_sonos_airplay(receivers[1]));
    EXPECT_FALSE(receivers[2].has_raop);  // AirPlay without RAOP: not streamable by us
}

TEST(RtspReplyTest, Parses) {
    struct Case {
        std::string text;
        bool complete;
        int status;
        std::string body;
    };
    for (const Case& c : {
             Case{"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", true, 200, ""},
             Case{"RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 2\r\n\r\n", true, 453, ""},
             Case{"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabcdEXTRA", true, 200, "abcd"},
             Case{"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab", false, 0, ""},
             Case{"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", false, 0, ""},
         }) {
        SCOPED_TRACE(c.text);
        auto r = parse_rtsp_reply(c.text);
        // A reply cut short in its head or its body gives no value, meaning more bytes are to be
        // read; it is not an error.
        ASSERT_EQ(r.has_value(), c.complete);
        if (!r) continue;
        EXPECT_EQ(r->first.status, c.status);
        EXPECT_EQ(r->first.body, c.body);
        // The second member is the number of bytes used. After the four of the body, EXTRA remains
        // for the next reply; a parser that took it along would lose the start of that reply.
        EXPECT_EQ(c.text.substr(r->second), c.body.empty() ? "" : "EXTRA");
    }
    // These can never become a good reply, so they must throw instead of asking for more. That
    // includes a length of 999999 and a head that passes MAX_HEAD without ending, which would
    // otherwise keep the reader waiting.
    for (const std::string& bad : std::vector<std::string>{
             "HTTP/1.1 200 OK\r\n\r\n", "RTSP/1.0 2x0 OK\r\n\r\n",
             "RTSP/1.0 200 OK\r\nnocolon\r\n\r\n", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
             "RTSP/1.0 200 OK\r\nContent-Length: 999999\r\n\r\n",
             std::string(MAX_HEAD + 10, 'x')}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_rtsp_reply(bad), RtspError);
    }
    auto t = parse_transport("RTP/AVP/UDP;unicast;server_port=6000;control_port=6001");
    EXPECT_EQ(t["server_port"], "6000");
    EXPECT_EQ(t["control_port"], "6001");
    // A part without "=" is still kept as a key.
    EXPECT_TRUE(t.count("unicast"));
}

TEST(AlacFrameTest, RoundTripsFullAndPartialFrames) {
    // A full packet, the shortest one possible, and one between, as the end of a track rarely
    // fills its last packet.
    for (int frames : {FRAMES_PER_PACKET, 1, 100}) {
        std::vector<std::int16_t> samples;
        for (int i = 0; i < frames * 2; ++i)
            samples.push_back(tone(static_cast<std::size_t>(i), i % 2));
        // The lowest 16-bit value, where a slip in sign or width would show.
        samples[0] = -32768;
        auto decoded = testing::decode_alac(alac_frame(samples.data(), frames));
        ASSERT_TRUE(decoded.has_value()) << frames;
        // Comparing the vectors also compares their lengths, so a partial frame padded to a full
        // one would fail.
        EXPECT_EQ(*decoded, samples);
    }
}

}  // namespace
}  // namespace elvoria::outputs::airplay
