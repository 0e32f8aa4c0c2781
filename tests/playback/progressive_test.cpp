/*
 * Reads SID and Amiga conversions while they are still running, then compares what the readers got
 * with the cached MP3. Most tests put a scripted writer into the fixture's converters, call
 * make(), and ask source() for the track: it gives an AudioSource on the running job, or a path
 * once the MP3 is finished. copy() blocks until the bytes asked for exist, and throws RenderError
 * if the job fails or stalls. A SID tune is announced with the exact size of its MP3, worked out
 * from the duration; an Amiga tune is an open-ended WAV. render() waits for the finished file.
 */
#include "elvoria/retro/progressive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "elvoria/retro/mp3_encode.hpp"
#include "elvoria/retro/renderer.hpp"
#include "tests/playback/audio_fixtures.hpp"
#include "tests/playback/renderer_fixture.hpp"
#include "tests/playback/retro_fixtures.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;
using elvoria::testing::CollectSink;
using elvoria::testing::fake;
using elvoria::testing::RendererFixture;

// Reads a little-endian 32-bit field. The step through unsigned char matters where char is signed:
// a byte of 0xFF would widen to 0xFFFFFFFF and swamp the other three. The caller must leave four
// bytes from `at`.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

TEST(WavHeaders, FixedAndOpenLength) {
    // 7938000 frames are 180 s at 44100 Hz. Mono at 16 bits makes that 15876000 data bytes at
    // 88200 a second, and the RIFF size adds the 36 header bytes that follow its own field.
    const std::string h = wav_header(7938000);
    ASSERT_EQ(h.size(), WAV_HEADER_SIZE);
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(h, 4), 36u + 15876000u);
    EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(h, 24), 44100u);
    EXPECT_EQ(u32_at(h, 28), 88200u);
    // Offsets 22 and 32 hold two-byte fields, channels and bytes per frame; the values are small
    // enough for the low byte to tell.
    EXPECT_EQ(h[22], 1);
    EXPECT_EQ(h[32], 2);
    EXPECT_EQ(u32_at(h, 40), 15876000u);
    const std::string s = stream_wav_header();
    ASSERT_EQ(s.size(), WAV_HEADER_SIZE);
    EXPECT_EQ(u32_at(s, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(s, 28), 176400u);
    EXPECT_EQ(s[22], 2);
    EXPECT_EQ(s[32], 4);
    // An open length is written as the largest value, and the data size is the same less 36:
    // 0xFFFFFFFF - 0x24 = 0xFFFFFFDB.
    EXPECT_EQ(u32_at(s, 40), 0xFFFFFFDBu);
}

TEST(SidFrames, RecordedLengthToTheSampleTimesLoops) {
    struct Case {
        Json duration;
        int loops;
        std::uint64_t frames;
    };
    // A duration under one second, absent or not a number counts as one second, and this floor
    // comes before the loops: 0.2 s played three times is 3 * 44100 = 132300 frames, not 0.6 s
    // raised to one second.
    for (const Case& c : {Case{180, 1, 7938000}, Case{179.6, 1, 7920360}, Case{182.05, 1, 8028405},
                          Case{0, 1, 44100}, Case{nullptr, 1, 44100}, Case{180, 2, 15876000},
                          Case{0.2, 3, 132300}, Case{"3:00", 1, 44100}}) {
        SCOPED_TRACE(c.duration.dump());
        Json t = {{"kind", "sid"}};
        // A null case means a track without the key, not a key that holds null.
        if (!c.duration.is_null()) t["duration"] = c.duration;
        EXPECT_EQ(_sid_frames(t, c.loops), c.frames);
    }
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The size a SID tune of `seconds` is announced with.
std::uint64_t announced(double seconds) {
    // Rounds rather than truncates, because a product such as 182.05 * 44100 can land just below
    // the whole number and lose a sample.
    return cbr_bytes(cbr_frames(static_cast<std::uint64_t>(std::llround(seconds * 44100))));
}

// A SID stand-in that writes `bytes` of mono PCM in steps, then ends as told.
void fake_sid(RendererFixture& f, long bytes, long step, const char* delay, long stall = 0,
              int code = 0) {
    // Captures by copy, since the converter is called after this function has returned. `delay` is
    // copied as a pointer, so callers pass string literals. The frame count asked for is ignored:
    // the writer produces `bytes`, which is how a test makes a tune too short.
    f.conv.sid = [=](const Json&, const std::string&, std::uint64_t, const fs::path& out) {
        return std::vector<std::string>{fake("slow_pcm_writer"), out.string(),         "wav",
                                        std::to_string(bytes),   std::to_string(step), delay,
                                        std::to_string(stall),   std::to_string(code)};
    };
}

std::shared_ptr<server::AudioSource> progressive(Renderer& r, const Json& track) {
    auto s = r.source(track);
    // The expectation reports the problem but does not stop; if a finished file came back,
    // std::get below throws and ends the test.
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<server::AudioSource>>(s))
        << "expected a running conversion";
    return std::get<std::shared_ptr<server::AudioSource>>(s);
}

TEST(SidJob, RealSidplayfpIsServedAsTheMp3ItEndsAsWhileItRuns) {
    RendererFixture f;
    if (!f.tools.has_sidplay()) GTEST_SKIP() << "sidplayfp missing";
    elvoria::testing::write_psid(f.dir / "tone.sid");
    auto& r = f.make();
    // sidplayfp writes whole pairs of seconds: three become four, which the
    // library's length must not.
    const Json track = {{"id", 4},
                        {"path", (f.dir / "tone.sid").string()},
                        {"kind", "sid"},
                        {"mtime", 1.0},
                        {"duration", 3}};
    auto src = progressive(r, track);
    ASSERT_EQ(src->size(), announced(3));
    EXPECT_EQ(src->content_type(), "audio/mpeg");
    // A second request joins the same run; a range ahead of the encoder waits for it.
    auto again = progressive(r, track);
    // Needs its own thread, as copy() waits for the last 1000 bytes while this thread goes on to
    // read from the start.
    auto tail = std::async(std::launch::async, [&] {
        CollectSink s;
        again->copy(s, *again->size() - 1000, 1000);
        return s.data;
    });
    CollectSink head;
    src->copy(head, 0, 4);
    // An MPEG frame opens with a sync pattern whose first byte is 0xFF.
    EXPECT_EQ(static_cast<unsigned char>(head.data[0]), 0xFF) << "a frame from the first byte";
    CollectSink whole;
    src->copy(whole, 0, *src->size());
    ASSERT_EQ(whole.data.size(), *src->size());
    EXPECT_EQ(tail.get(), whole.data.substr(whole.data.size() - 1000));
    // Later requests get the cached MP3, which holds the bytes the first readers got.
    const fs::path mp3 = r.render(track);
    EXPECT_EQ(mp3.extension(), ".mp3");
    // The same call that gave a running source now gives a path, because the job has ended.
    EXPECT_EQ(std::get<fs::path>(r.source(track)), mp3);
    EXPECT_EQ(read_all(mp3), whole.data);
    auto decoded = elvoria::testing::decode_info(mp3);
    EXPECT_EQ(decoded.channels, 1);
    // Three seconds are 132300 samples; the fourth second that sidplayfp writes would miss this by
    // far more than the one frame allowed.
    EXPECT_NEAR(static_cast<double>(decoded.frames), 3 * 44100.0, 1152.0);
    // The job lets go of its WAV just after it reports the end.
    const fs::path partial = r.legacy_dir() / (mp3.stem().string() + ".part.wav");
    // Polls for up to two seconds, as the cleanup may come after render() has returned. Without
    // the wait, the listing below could still meet the partial WAV.
    for (int i = 0; i < 100 && fs::exists(partial); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : fs::directory_iterator(r.legacy_dir())) EXPECT_EQ(e.path(), mp3);
}

TEST(SidJob, ReaderAheadOfASlowWriterWaitsThenSucceeds) {
    RendererFixture f;
    // Ten steps of 8820 bytes, 0.1 s apart.
    fake_sid(f, 88200, 8820, "0.1");  // one second of audio over one second
    auto& r = f.make();
    const Json track = {{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}};
    auto src = progressive(r, track);
    ASSERT_EQ(src->size(), announced(1));
    CollectSink s;
    // At 24000 bytes a second, offset 20000 is about 0.83 s into the tune, so the encoder cannot
    // have reached it when the read starts.
    src->copy(s, 20000, 1000);
    EXPECT_EQ(s.data, read_all(r.render(track)).substr(20000, 1000));
}

TEST(SidJob, AReaderFarAheadOfAWorkingEmulatorIsNotStalled) {
    RendererFixture f;
    // 88200 bytes in steps of 4410 are 20 writes, 0.15 s apart.
    fake_sid(f, 88200, 4410, "0.15");  // one second of audio over three seconds
    auto& r = f.make();
    // Shorter than the emulator needs to reach the end, longer than between its writes.
    r.set_stall_limits(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
    const Json track = {{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}};
    auto src = progressive(r, track);
    CollectSink s;
    // The last 244 bytes take about three seconds to come, three times the limit, so the wait must
    // be measured from the writer's last progress and not from the start of the read.
    src->copy(s, *src->size() - 244, 244);
    EXPECT_EQ(s.data, read_all(r.render(track)).substr(*src->size() - 244));
}

// A tune shorter than announced ends in silence; a failed emulator breaks the transfer
// after what was encoded, since silence in its place would pass for the tune, and
// leaves nothing in the cache.
TEST(SidJob, ShortTunesEndInSilenceFailedOnesBreakTheTransfer) {
    struct Case {
        const char* name;
        int code;
        bool mp3;
    };
    for (const Case& c : {Case{"stops early", 0, true}, Case{"fails midway", 1, false}}) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case: both use the same track, and the MP3 cached by the first
        // would otherwise answer the second.
        RendererFixture f;
        // 20000 bytes are 10000 mono samples, about 0.23 s of the one second announced. The two
        // cases differ just in the exit code, which decides between silence and an error.
        fake_sid(f, 20000, 5000, "0.05", 0, c.code);
        auto& r = f.make();
        const Json track = {{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}};
        auto src = progressive(r, track);
        CollectSink s;
        if (c.mp3) {
            src->copy(s, 0, *src->size());
            ASSERT_EQ(s.data.size(), announced(1));
            const fs::path mp3 = r.render(track);
            EXPECT_EQ(read_all(mp3), s.data);
            EXPECT_NEAR(static_cast<double>(elvoria::testing::decode_info(mp3).frames), 44100.0,
                        1152.0);
        } else {
            try {
                src->copy(s, 0, *src->size());
                ADD_FAILURE() << "the transfer ended as if complete";
            } catch (const RenderError& e) {
                EXPECT_EQ(std::string(e.what()), "conversion du SID impossible");
            }
            // The sink keeps what arrived before the throw, and that must fall short of the
            // promised size for the client to notice.
            EXPECT_LT(s.data.size(), announced(1));
            try {
                // Asking again for the finished file must fail with the same message, not hand
                // over a short MP3.
                r.render(track);
                ADD_FAILURE() << "no error";
            } catch (const RenderError& e) {
                EXPECT_EQ(std::string(e.what()), "conversion du SID impossible");
            }
            for (const auto& e : fs::directory_iterator(r.legacy_dir()))
                EXPECT_NE(e.path().extension(), ".mp3") << e.path();
        }
    }
}

TEST(SidJob, AStalledEmulatorFailsTheReaderNotTheJob) {
    RendererFixture f;
    // With no delay between steps, the stall argument is what holds this writer up.
    fake_sid(f, 88200, 1000, "0", 2000);
    auto& r = f.make();
    // Limits of 300 ms keep the test short and end the wait well before the writer would.
    r.set_stall_limits(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    auto src =
        progressive(r, {{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}});
    CollectSink s;
    try {
        src->copy(s, 0, *src->size());
        FAIL() << "no error";
    } catch (const RenderError& e) {
        // Slowness has its own message, distinct from the "impossible" of an emulator that exits
        // with an error.
        EXPECT_EQ(std::string(e.what()), "conversion du SID trop lente");
    }
    EXPECT_LT(s.data.size(), announced(1));
}

TEST(SidJob, ThreeDConvertsInFullBeforeServing) {
    RendererFixture f;
    fake_sid(f, 88200, 88200, "0");
    f.set_options({{"wide", true}});
    auto& r = f.make();
    auto s = r.source({{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}});
    // With `wide` on, source() hands back a finished file where the other SID tests get a running
    // source, and the mono tune comes out in stereo.
    ASSERT_TRUE(std::holds_alternative<fs::path>(s));
    EXPECT_EQ(elvoria::testing::decode_info(std::get<fs::path>(s)).channels, 2);
}

// Decoded audio from a second on while the emulator writes: what it wrote from there,
// silence after a tune that ends early, and a failed emulator breaks the transfer even
// when every byte was written before it said so.
TEST(SidJob, DecodedAudioFromASecondWhileTheEmulatorWrites) {
    struct Case {
        const char* name;
        long bytes;
        int code;
    };
    for (const Case& c : {Case{"whole", 88200, 0}, Case{"ends early", 60000, 0},
                          Case{"fails at its end", 88200, 1}}) {
        SCOPED_TRACE(c.name);
        RendererFixture f;
        fake_sid(f, c.bytes, 8820, "0.05", 0, c.code);
        auto& r = f.make();
        const Json track = {{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}};
        auto pcm = r.pcm_while_converting(track, 0.25);
        ASSERT_TRUE(pcm);
        // A start at 0.25 s skips 11025 of the 44100 frames, which leaves 33075 frames, or 66150
        // bytes after the header.
        const std::uint64_t frames = 44100 - 11025;
        ASSERT_EQ(pcm->size(), 44u + frames * 2);
        CollectSink s;
        if (c.code != 0) {
            EXPECT_THROW(pcm->copy(s, 0, *pcm->size()), RenderError);
            // The writer produces all its bytes before it exits 1, so the reader must hold back
            // the end until the exit code is known. Had everything been sent, the transfer would
            // look complete.
            EXPECT_LT(s.data.size(), *pcm->size()) << "the failure came after the last byte";
            continue;
        }
        pcm->copy(s, 0, *pcm->size());
        ASSERT_EQ(s.data.size(), *pcm->size());
        EXPECT_EQ(s.data.substr(0, 44), wav_header(frames));
        // 22050 is the quarter second skipped, in bytes. The case that ends early has 60000 -
        // 22050 = 37950 bytes of tone, then 28200 zero bytes up to the promised size.
        const std::size_t tone = static_cast<std::size_t>(c.bytes) - 22050;
        EXPECT_EQ(s.data.substr(44, tone), std::string(tone, '\x10'));
        EXPECT_EQ(s.data.substr(44 + tone), std::string(frames * 2 - tone, '\0'));
        // Once converted, the finished file is what decoded audio comes from.
        r.render(track);
        // An empty pointer tells the caller to read the finished file instead.
        EXPECT_FALSE(r.pcm_while_converting(track, 0.25));
    }
    // Tracks that are not read as they convert have no such audio.
    RendererFixture f;
    auto& r = f.make();
    EXPECT_FALSE(r.pcm_while_converting({{"path", "/m.mod"}, {"kind", "module"}}, 0));
}

// An Amiga stand-in writing `bytes` of raw stereo PCM, then ending as told.
void fake_uade(RendererFixture& f, long bytes, long step, const char* delay, int code = 0,
               const char* message = "") {
    // Unlike the SID converter, which returns a command line, this one starts the process itself.
    // Capturing stderr lets the job report the writer's message, and creating the staging folder
    // gives the cleanup something to remove.
    f.conv.amiga = [=](const Json&, const fs::path& raw, const fs::path& staging, int,
                       const std::vector<std::string>&) {
        fs::create_directories(staging);
        util::SpawnOptions so;
        so.capture_stderr = true;
        return util::spawn({fake("slow_pcm_writer"), raw.string(), "raw", std::to_string(bytes),
                            std::to_string(step), delay, "0", std::to_string(code), message},
                           so);
    };
}

TEST(AmigaJob, StreamsToEveryReaderFromTheStartAndEndsAsOneMp3) {
    RendererFixture f;
    fake_uade(f, 176400, 17640, "0.05");
    auto& r = f.make();
    std::vector<double> reports;
    // Set before the conversion starts, so that its one report is not missed.
    r.set_on_duration([&](long long, double s) { reports.push_back(s); });
    const Json track = {{"id", 9}, {"path", "/m/mdat.tune"}, {"kind", "amiga"}, {"mtime", 1.0}};
    auto a = progressive(r, track);
    // UADE's length is not known in advance, so there is no size to announce.
    EXPECT_FALSE(a->size().has_value());
    auto b = progressive(r, track);
    auto other = std::async(std::launch::async, [&] {
        CollectSink s;
        // With no size to ask for, a length of 0 means up to the end: the reader gets the 44-byte
        // header and the 176400 bytes of PCM.
        b->copy(s, 0, 0);
        return s.data;
    });
    CollectSink s;
    a->copy(s, 0, 0);
    EXPECT_EQ(s.data.size(), 44u + 176400u);
    EXPECT_EQ(s.data.substr(0, 44), stream_wav_header());
    EXPECT_EQ(other.get(), s.data);
    const fs::path mp3 = r.render(track);
    EXPECT_EQ(std::get<fs::path>(r.source(track)), mp3);
    // Two readers and a render share one job, so the length is reported once: 176400 bytes at
    // 176400 a second is 1.0 s.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0], 1.0);
    const fs::path raw = r.legacy_dir() / (mp3.stem().string() + ".raw");
    for (int i = 0; i < 100 && fs::exists(raw); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : fs::directory_iterator(r.legacy_dir()))
        EXPECT_EQ(e.path(), mp3) << "raw and staging gone";
}

TEST(AmigaJob, AnEndedTuneIsLoopedAndACutOneIsNot) {
    struct Case {
        int loop_seconds;
        long bytes;
        double expect_seconds;
    };
    // One second that ends by itself, looped 3 times; two seconds cut by a 2-second limit.
    for (const Case& c : {Case{300, 176400, 3.0}, Case{2, 352800, 2.0}}) {
        SCOPED_TRACE(c.loop_seconds);
        RendererFixture f;
        fake_uade(f, c.bytes, c.bytes, "0");
        f.loop_seconds = c.loop_seconds;
        f.set_options({{"loops", 3}});
        auto& r = f.make();
        const fs::path mp3 =
            r.render({{"path", "/m/mdat.tune"}, {"kind", "amiga"}, {"mtime", 1.0}});
        EXPECT_NEAR(static_cast<double>(elvoria::testing::decode_info(mp3).frames) / 44100,
                    c.expect_seconds, 0.1);
    }
}

TEST(AmigaJob, ARejectedFileBreaksTheStreamWithUadesMessage) {
    RendererFixture f;
    fake_uade(f, 0, 1, "0", 1, "uade: unknown format");
    auto& r = f.make();
    const Json track = {{"path", "/m/junk.xyz"}, {"kind", "amiga"}, {"mtime", 1.0}};
    auto src = progressive(r, track);
    CollectSink s;
    try {
        src->copy(s, 0, 0);
        FAIL() << "no error";
    } catch (const RenderError& e) {
        EXPECT_EQ(std::string(e.what()), "uade: unknown format");
    }
    // The header had already gone out when the writer failed, and nothing follows it.
    EXPECT_EQ(s.data, stream_wav_header());
    // Exits 0 with less than a tenth of a second.
    RendererFixture g;
    // 100 bytes are 25 stereo frames, far below the 17640 bytes of a tenth of a second. With a
    // zero exit code and no message from the writer, the error text has to come from the renderer.
    fake_uade(g, 100, 100, "0");
    try {
        g.make().render(track);
        FAIL() << "no error";
    } catch (const RenderError& e) {
        EXPECT_EQ(std::string(e.what()), "UADE n'a pas pu lire ce fichier");
    }
}

}  // namespace
}  // namespace elvoria::retro

namespace elvoria::retro {
namespace {

TEST(SidJob, AnEmulatorThatCannotStartIsAnErrorAtOnceAndIsTriedAgain) {
    RendererFixture f;
    std::atomic<int> tries{0};
    f.conv.sid = [&](const Json&, const std::string&, std::uint64_t, const fs::path&) {
        ++tries;
        return std::vector<std::string>{"/nonexistent/sidplayfp"};
    };
    auto& r = f.make();
    const Json track = {{"path", "/t.sid"}, {"kind", "sid"}, {"mtime", 1.0}, {"duration", 1}};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // The failed start is thrown by source() itself, before there is a stream that could break
        // later.
        EXPECT_THROW(r.source(track), RenderError);
        // One more call of the converter per attempt shows that the failed job is not kept and
        // handed to the next request.
        EXPECT_EQ(tries, attempt);
    }
}

}  // namespace
}  // namespace elvoria::retro
