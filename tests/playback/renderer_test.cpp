/*
 * Checks the renderer that turns module, MIDI, game and Amiga files into cached MP3s and hi-res
 * files into CD-quality copies. Each test builds a RendererFixture with its own folder, often
 * replaces the converter hooks in f.conv, then calls f.make() for the renderer. Requests go
 * through source(), render(), compat() or prefetch(), and the results are judged by decoding the
 * output, counting converter runs and listing the cache folders. Background work is awaited by
 * polling for the expected file. Later sections check tools_status() and run the Amiga path
 * through a UadeBridge.
 */
#include "elvoria/retro/renderer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "elvoria/retro/mp3_encode.hpp"
#include "tests/playback/audio_fixtures.hpp"
#include "tests/playback/renderer_fixture.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/retro/fixtures.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;
using elvoria::testing::fake;
using elvoria::testing::RendererFixture;

// Lists the bare names directly in dir, without descending. The iteration order is unspecified, so
// callers compare at most one name or just the count.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(Renderer, ConstructionClearsFilesOfOlderVersionsOnly) {
    RendererFixture f;
    // Both files must exist before make(), because the cleanup happens while the renderer is
    // built. Only files lying directly in render/ go; those in its subfolders stay.
    elvoria::testing::write_text(f.dir / "render" / "old.mp3", "x");
    elvoria::testing::write_text(f.dir / "render" / "legacy" / "kept.mp3", "x");
    f.make();
    EXPECT_FALSE(fs::exists(f.dir / "render" / "old.mp3"));
    EXPECT_TRUE(fs::exists(f.dir / "render" / "legacy" / "kept.mp3"));
    EXPECT_TRUE(fs::is_directory(f.dir / "render" / "hd"));
    // usage() counts bytes: kept.mp3 holds the single character "x", hence 1, and the new hd
    // folder is empty.
    EXPECT_EQ(f.renderer->usage(), (Json{{"legacy", 1}, {"hd", 0}}));
}

TEST(Renderer, TwoRequestsForOneModuleRunTheConverterOnce) {
    RendererFixture f;
    elvoria::testing::write_mod(f.dir / "song.mod");
    f.count_module_runs();
    auto& r = f.make();
    const Json track = {
        {"id", 1}, {"path", (f.dir / "song.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    // Each request reads the MP3 as it is encoded, or the finished file: the same bytes.
    auto read = [&] {
        // source() answers with a path when the MP3 is finished, or with an AudioSource that can
        // be read while encoding goes on. Which one a thread gets depends on timing, so both are
        // handled.
        auto s = r.source(track);
        if (auto* file = std::get_if<fs::path>(&s)) {
            std::ifstream in(*file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        auto& src = *std::get<std::shared_ptr<server::AudioSource>>(s);
        EXPECT_EQ(src.content_type(), "audio/mpeg");
        elvoria::testing::CollectSink sink;
        // The size is known before the encoding ends, so a whole-file read can be asked for
        // straight away.
        src.copy(sink, 0, *src.size());
        return sink.data;
    };
    // std::launch::async forces two real threads. With the default policy both reads could be
    // deferred to get() and run one after the other, and nothing would overlap.
    auto a = std::async(std::launch::async, read);
    auto b = std::async(std::launch::async, read);
    const std::string da = a.get(), db = b.get();
    EXPECT_EQ(da, db);
    // A third request, made after both reads, must give the finished file at the predicted path
    // and still not start another conversion.
    const fs::path pa = r.render(track);
    EXPECT_EQ(pa, r.output_path(track));
    EXPECT_EQ(fs::file_size(pa), da.size());
    EXPECT_EQ(f.module_runs(), 1);
    auto decoded = elvoria::testing::decode_info(pa);
    EXPECT_EQ(decoded.channels, 2);
    // One pattern lasts 7.68 s, about 338,688 frames at 44.1 kHz, so the bound of 220,500 catches
    // a truncated file without depending on encoder padding.
    EXPECT_GT(decoded.frames, 44100 * 5);
    // Only the finished MP3 is left in the cache.
    EXPECT_EQ(leftovers(r.legacy_dir()), std::vector<std::string>{pa.filename().string()});
    // A later request is a cache hit.
    EXPECT_EQ(std::get<fs::path>(r.source(track)), pa);
    EXPECT_EQ(f.module_runs(), 1);
}

// A never-converted module is served once openmpt123 has rendered it, as its MP3 is
// encoded: the size of the file it becomes announced at once, its very bytes sent.
TEST(Renderer, AModuleIsReadAsItsMp3IsEncoded) {
    RendererFixture f;
    if (!f.tools.has_openmpt()) GTEST_SKIP() << "openmpt123 missing";
    // 24 patterns of 7.68 s make about 184 s of sound, enough for the encoding to be still under
    // way when source() returns.
    elvoria::testing::write_mod(f.dir / "long.mod", 24);  // about three minutes
    auto& r = f.make();
    const Json track = {
        {"path", (f.dir / "long.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    auto s = r.source(track);
    // An assertion rather than an expectation, since std::get on the next line throws if the
    // variant holds a path.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<server::AudioSource>>(s))
        << "waited for the whole encoding";
    auto& src = *std::get<std::shared_ptr<server::AudioSource>>(s);
    EXPECT_EQ(src.content_type(), "audio/mpeg");
    elvoria::testing::CollectSink sink;
    src.copy(sink, 0, *src.size());
    ASSERT_EQ(sink.data.size(), *src.size());
    // render() gives the finished file, which must match byte for byte what was streamed, so a
    // client that began with the stream can go on with the file.
    const fs::path mp3 = r.render(track);
    std::ifstream in(mp3, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sink.data);
    // As long as openmpt123 makes it, to within one MP3 frame.
    const fs::path ref = f.dir / "ref.wav";
    // Runs the same converter command directly to get a reference WAV, so the expected length
    // comes from the tool and not from a constant.
    ASSERT_EQ(util::run(f.conv.module(track, 1, ref)).exit_code, 0);
    EXPECT_NEAR(static_cast<double>(elvoria::testing::decode_info(mp3).frames),
                static_cast<double>(pcm_info(ref).frames), 1152);
}

TEST(Renderer, ThreeDAndLoopsGiveANewConversion) {
    RendererFixture f;
    elvoria::testing::write_mod(f.dir / "song.mod");
    f.count_module_runs();
    auto& r = f.make();
    const Json track = {
        {"path", (f.dir / "song.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    const fs::path plain = r.render(track);
    const auto plain_frames = elvoria::testing::decode_info(plain).frames;
    // Options change on a live renderer, without a second make(). They take part in choosing the
    // output path, so the old MP3 is neither overwritten nor reused.
    f.set_options({{"wide", true}, {"loops", 2}});
    const fs::path looped = r.render(track);
    EXPECT_NE(looped, plain);
    EXPECT_EQ(f.module_runs(), 2);
    // Two loops should double the length: about 677,000 frames from a plain 338,688, give or take
    // half a second.
    EXPECT_NEAR(static_cast<double>(elvoria::testing::decode_info(looped).frames),
                2.0 * plain_frames, 44100 * 0.5);
    f.set_options(Json::object());
    EXPECT_EQ(r.render(track), plain) << "3D off again finds the old MP3";
    // Still 2: going back to the first options was answered from the cache.
    EXPECT_EQ(f.module_runs(), 2);
}

// A converter that fails leaves nothing under a final name, and the next request runs
// it again.
TEST(Renderer, FailedConversionsLeaveNothingAndAreTriedAgain) {
    struct Case {
        const char* name;
        const char* kind;
        std::vector<std::string> command;  // {out} is replaced by the WAV path
        // Exact text expected in the RenderError. Empty means that only the exception type is
        // checked.
        std::string message;
    };
    // The cases cover a WAV without samples, a converter that exits with 1, one that writes only
    // 100 bytes, and a program that does not exist.
    const Case cases[] = {
        {"header-only WAV, module",
         "module",
         {fake("header_only_wav"), "{out}"},
         "conversion impossible"},
        {"header-only WAV, tool",
         "midi",
         {fake("header_only_wav"), "{out}"},
         "conversion impossible"},
        {"exit 1 with a message",
         "module",
         {fake("slow_pcm_writer"), "{out}", "wav", "100000", "100000", "0", "0", "1",
          "Unable to open file"},
         "Unable to open file"},
        {"short WAV, tool",
         "game",
         {fake("slow_pcm_writer"), "{out}", "wav", "100", "100", "0"},
         "conversion impossible"},
        {"cannot start", "stream", {"/nonexistent/converter"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps the run counter and the cache folder from carrying
        // over.
        RendererFixture f;
        std::atomic<int> runs{0};
        auto command = [&](const fs::path& out) {
            // Counts when the command line is built, not when the process starts, so the converter
            // that cannot start is counted too.
            ++runs;
            auto argv = c.command;
            for (auto& a : argv)
                if (a == "{out}") a = out.string();
            return argv;
        };
        // Both hooks build the same command, so a case works whichever hook its kind is sent to.
        f.conv.module = [&](const Json&, int, const fs::path& out) { return command(out); };
        f.conv.tool = [&](const Json&, int, const fs::path& wav) {
            return ToolRun{command(wav), wav, 1};
        };
        auto& r = f.make();
        const Json track = {{"path", (f.dir / "x").string()}, {"kind", c.kind}, {"mtime", 1.0}};
        // The second attempt shows that a failure is not remembered: the counter must go from 1 to
        // 2, with exactly one run for each request.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                // The error has to come out of source() itself, before the caller is given
                // anything to read.
                r.source(track);
                ADD_FAILURE() << "no error";
            } catch (const RenderError& e) {
                if (!c.message.empty()) {
                    EXPECT_EQ(std::string(e.what()), c.message);
                }
            }
            EXPECT_EQ(runs, attempt);
        }
        // Checked after both attempts, so neither a partial WAV nor an unfinished MP3 may remain.
        EXPECT_TRUE(leftovers(r.legacy_dir()).empty());
    }
}

TEST(Renderer, FileNamesThatAreNotUtf8ConvertLikeAnyOther) {
    RendererFixture f;
    // The bytes e9 and ff are not valid UTF-8 here, and the quote and $(x) would be changed by a
    // shell. The name must reach the converter as it is, as one argument.
    const fs::path odd = f.dir / "caf\xe9 \xff'$(x).mod";
    elvoria::testing::write_mod(odd);
    auto& r = f.make();
    const Json track = {{"path", odd.string()}, {"kind", "module"}, {"mtime", 1.0}};
    const fs::path out = r.render(track);
    EXPECT_GT(elvoria::testing::decode_info(out).frames, 44100);
    // Differs from odd by one byte, fe instead of ff. Decoding both names with a replacement
    // character would make them equal and give two files one cache entry. This file need not
    // exist, as only its path is computed.
    const Json other = {
        {"path", (f.dir / "caf\xe9 \xfe'$(x).mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    EXPECT_NE(r.output_path(other), out) << "the bytes of the name make the key";
}

TEST(Renderer, RealOpenmptOnAFileItCannotReadIsAFailure) {
    RendererFixture f;
    // 2000 identical bytes hold no module signature, so the real converter has to refuse them.
    elvoria::testing::write_text(f.dir / "bad.mod", std::string(2000, '\x55'));
    auto& r = f.make();
    const Json track = {{"path", (f.dir / "bad.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    EXPECT_THROW(r.render(track), RenderError);
    EXPECT_TRUE(leftovers(r.legacy_dir()).empty());
}

TEST(Renderer, MidiThroughWildmidiReportsItsRealLength) {
    RendererFixture f;
    if (!f.tools.has_wildmidi() || !f.tools.midi_config())
        GTEST_SKIP() << "WildMIDI or patches missing";
    elvoria::testing::write_midi(f.dir / "tune.mid", 4);
    auto& r = f.make();
    std::vector<std::pair<long long, double>> reports;
    // The callback is set before the request, because the length is reported during the
    // conversion.
    r.set_on_duration([&](long long id, double s) { reports.emplace_back(id, s); });
    const Json track = {{"id", 7},
                        {"path", (f.dir / "tune.mid").string()},
                        {"kind", "midi"},
                        {"mtime", 1.0},
                        {"duration", 30}};
    // std::get throws if an AudioSource comes back, so this also requires that a MIDI file is
    // answered with a finished file.
    const fs::path mp3 = std::get<fs::path>(r.source(track));
    EXPECT_GT(elvoria::testing::decode_info(mp3).frames, 44100);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 7);
    // Four beats at 120 bpm last 2 s, and the rest leaves room for the note to die away. The
    // recorded 30 s is far enough off to be reported.
    EXPECT_NEAR(reports[0].second, 2.2, 0.5);
}

TEST(Renderer, ToolLengthIsReportedOnlyWhenItDiffersByMoreThanASecond) {
    struct Case {
        double recorded;
        double wav_seconds;
        bool reported;
    };
    // The differences are 5, 0.5, 2 and 1.1 s, so only the second stays under the one-second
    // threshold. A recorded length of 0 is corrected like any other.
    for (const Case& c :
         {Case{10, 5, true}, Case{5.5, 5, false}, Case{0, 2, true}, Case{3.9, 5, true}}) {
        SCOPED_TRACE(::testing::Message() << c.recorded << " vs " << c.wav_seconds);
        RendererFixture f;
        // One second of the fake tool's WAV is 88,200 bytes, so 5 s gives 441,000. Passing that
        // number twice makes it write everything in one piece.
        const auto bytes = std::to_string(static_cast<long>(c.wav_seconds * 88200));
        f.conv.tool = [&](const Json&, int, const fs::path& wav) {
            return ToolRun{
                {fake("slow_pcm_writer"), wav.string(), "wav", bytes, bytes, "0"}, wav, 1};
        };
        auto& r = f.make();
        std::vector<double> reports;
        r.set_on_duration([&](long long, double s) { reports.push_back(s); });
        r.render({{"id", 3},
                  {"path", "/x.vgm"},
                  {"kind", "game"},
                  {"mtime", 1.0},
                  {"duration", c.recorded}});
        // Must stop the test on a mismatch, since reports[0] is read next.
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NEAR(reports[0], c.wav_seconds, 0.01);
        }
    }
}

TEST(Renderer, PrefetchConvertsInTheBackground) {
    RendererFixture f;
    elvoria::testing::write_mod(f.dir / "a.mod");
    elvoria::testing::write_mod(f.dir / "b.mod");
    auto& r = f.make();
    const Json a = {{"path", (f.dir / "a.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    const Json b = {{"path", (f.dir / "b.mod").string()}, {"kind", "module"}, {"mtime", 1.0}};
    // An ordinary audio track between the two modules must be passed over without holding up what
    // follows it.
    const Json plain = {{"path", "/x.mp3"}, {"kind", "audio"}};
    r.prefetch({a, plain, b});
    // Waits up to 30 s for b, the last in the queue, by which time a should be finished too.
    for (int i = 0; i < 600 && !fs::exists(r.output_path(b)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(r.output_path(a)));
    EXPECT_TRUE(fs::exists(r.output_path(b)));
}

TEST(Renderer, PrefetchWithCompatQueuesCdQualityCopies) {
    RendererFixture f;
    auto& r = f.make();
    elvoria::testing::write_wav(f.dir / "hi.wav", elvoria::testing::sine(4800, 2, 440, 0.5, 96000),
                                2, 96000);
    const Json hi = {{"path", (f.dir / "hi.wav").string()},
                     {"mtime", 2.0},
                     {"sample_rate", 96000},
                     {"bits", 16}};
    r.prefetch({hi});
    // Nothing is expected to happen, so there is no event to poll for; a fixed wait gives an
    // unwanted copy time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(r.usage()["hd"], 0) << "no copy without compat";
    r.prefetch({hi}, true);
    for (int i = 0; i < 200 && r.usage()["hd"] == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(r.usage()["hd"].get<std::uint64_t>(), 0u);
}

TEST(Renderer, ANewPrefetchDropsWhatTheLastOneHadNotStarted) {
    RendererFixture f;
    std::atomic<int> runs{0};
    // Each conversion takes about half a second.
    f.conv.module = [&](const Json&, int, const fs::path& out) {
        // Atomic because prefetched conversions run on another thread while the test reads the
        // counter.
        ++runs;
        return std::vector<std::string>{
            fake("slow_pcm_writer"), out.string(), "wav", "88200", "17640", "0.1"};
    };
    auto& r = f.make();
    // The same name always gives the same JSON, hence the same output path, so tracks can be
    // rebuilt for each check. The source files need not exist, as the fake converter ignores them.
    auto mod = [&](const char* name) {
        return Json{{"path", (f.dir / name).string()}, {"kind", "module"}, {"mtime", 1.0}};
    };
    r.prefetch({mod("a"), mod("b"), mod("c")});
    // If the second prefetch came before a had started, a would be dropped with b and c and the
    // test would check something else.
    for (int i = 0; i < 200 && runs == 0; ++i)  // until a is under way
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.prefetch({mod("d")});
    for (int i = 0; i < 200 && !fs::exists(r.output_path(mod("d"))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Leaves time for b or c to start if they were still queued after d.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(r.output_path(mod("a")))) << "the operation in progress runs on";
    EXPECT_TRUE(fs::exists(r.output_path(mod("d"))));
    EXPECT_FALSE(fs::exists(r.output_path(mod("b"))));
    EXPECT_FALSE(fs::exists(r.output_path(mod("c"))));
    // Just a and d. The counter would also show a b or c that had started without finishing.
    EXPECT_EQ(runs, 2);
}

TEST(Renderer, TrimAfterConversionKeepsTheCacheWithinItsLimit) {
    RendererFixture f;
    elvoria::testing::write_mod(f.dir / "a.mod");
    auto& r = f.make();
    // 3 MB of older conversions against a 1 MB limit.
    for (int i = 0; i < 3; ++i) {
        auto p = r.legacy_dir() / ("old" + std::to_string(i) + ".mp3");
        elvoria::testing::write_text(p, std::string(1048576, 'x'));
        // Dated one, two and three hours back, so the coming conversion is clearly the newest
        // file.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1 + i));
    }
    // A name with .part marks work in progress. At 2 MB it exceeds the limit alone, yet trimming
    // must not touch it.
    elvoria::testing::write_text(r.legacy_dir() / "k.part.wav", std::string(2 * 1048576, 'x'));
    // Lowered after the renderer was built, so the limit has to be read when trimming takes place.
    f.max_mb = 1;
    const fs::path out =
        r.render({{"path", (f.dir / "a.mod").string()}, {"kind", "module"}, {"mtime", 1.0}});
    EXPECT_TRUE(fs::exists(out)) << "the newest conversion survives";
    EXPECT_TRUE(fs::exists(r.legacy_dir() / "k.part.wav"));
    // All three must go: even one old file of 1,048,576 bytes plus the new MP3 is over the limit.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(fs::exists(r.legacy_dir() / ("old" + std::to_string(i) + ".mp3")));
}

TEST(Renderer, CompatCopyIsMadeOnceAndFailuresLeaveNothing) {
    RendererFixture f;
    auto& r = f.make();
    elvoria::testing::write_wav(f.dir / "hi.wav", elvoria::testing::sine(9600, 2, 440, 0.5, 96000),
                                2, 96000);
    const Json track = {{"path", (f.dir / "hi.wav").string()},
                        {"mtime", 3.0},
                        {"sample_rate", 96000},
                        {"bits", 16}};
    const fs::path out = r.compat(track);
    EXPECT_EQ(out.parent_path(), r.hd_dir());
    // A 96 kHz source comes down to 48 kHz.
    EXPECT_EQ(elvoria::testing::decode_info(out).rate, 48000);
    auto first = fs::last_write_time(out);
    EXPECT_EQ(r.compat(track), out);
    // The second call may refresh the file's time but must not set it back.
    EXPECT_GE(fs::last_write_time(out), first);
    const Json missing = {{"path", (f.dir / "gone.wav").string()}, {"mtime", 3.0}};
    try {
        r.compat(missing);
        FAIL();
    } catch (const RenderError& e) {
        // rfind with position 0 tests for a prefix. What follows it is the detailed cause, which
        // is left unchecked.
        EXPECT_EQ(std::string(e.what()).rfind("conversion HD impossible : ", 0), 0u) << e.what();
    }
    // Only the good copy remains; the failed one left no partial file.
    EXPECT_EQ(leftovers(r.hd_dir()).size(), 1u);
}

TEST(ToolsStatus, WithoutUadeTheAmigaStateIsAbsent) {
    RendererFixture f;
    // With no bridge the Amiga state is null, which is different from false, and the error stays
    // empty.
    Json s = tools_status(f.tools, nullptr, false);
    EXPECT_TRUE(s["amiga"].is_null());
    EXPECT_EQ(s["amiga_error"], "");
    EXPECT_EQ(s["modules"], f.tools.has_openmpt());
    // MIDI needs both the program and an instrument configuration; either one alone does not
    // count.
    EXPECT_EQ(s["midi"], f.tools.has_wildmidi() && f.tools.midi_config().has_value());
    EXPECT_EQ(s["game"], false);
}

TEST(ToolsStatus, AmigaStateFollowsTheBridgeWithoutWaitingForIt) {
    RendererFixture f;
    elvoria::testing::make_uade_prefix(f.dir / "uade", "prefixes=mdat,smpl\n");
    // The settings are passed as a map, so the test does not alter its own environment.
    UadeBridge found(elvoria::testing::uade_options(
        f.dir.path(), {{"ELVORIA_UADE_PREFIX", (f.dir / "uade").string()}}));
    // Must come before the call with true: passing false returns at once with what is known, and
    // the bridge has not been probed yet.
    Json before = tools_status(f.tools, &found, false);
    EXPECT_TRUE(before["amiga"].is_null()) << "not probed yet";
    EXPECT_EQ(before["amiga_error"], "");
    EXPECT_EQ(before["amiga_mode"], "Linux");
    Json after = tools_status(f.tools, &found, true);
    EXPECT_EQ(after["amiga"], true);
    EXPECT_EQ(after["amiga_error"], "");

    UadeBridge off(elvoria::testing::uade_options(f.dir.path(), {{"ELVORIA_NO_UADE", "1"}}));
    // Disabled is a definite answer, so the state is false with a reason, not null.
    Json none = tools_status(f.tools, &off, true);
    EXPECT_EQ(none["amiga"], false);
    EXPECT_EQ(none["amiga_error"], "désactivé (ELVORIA_NO_UADE)");
}

// The real bridge and the real default converters, with the fake uade123.
TEST(Renderer, AmigaThroughTheBridgeStagesAndConverts) {
    RendererFixture f;
    elvoria::testing::make_uade_prefix(f.dir / "uade", "prefixes=mdat,smpl\n");
    UadeBridge uade(elvoria::testing::uade_options(
        f.dir.path(), {{"ELVORIA_UADE_PREFIX", (f.dir / "uade").string()}}));
    // Replaces the fixture's converters before make(), so that Amiga files go through the bridge.
    f.conv = default_converters(f.tools, f.formats, &uade);
    // The format is named before the dot: mdat is one of the prefixes listed in the configuration
    // written above.
    elvoria::testing::write_text(f.dir / "music" / "mdat.tune", "fake module\n");
    elvoria::testing::write_text(f.dir / "music" / "mdat.bad", "FAKE:fail\n");
    auto& r = f.make();
    const fs::path mp3 = r.render(
        {{"path", (f.dir / "music" / "mdat.tune").string()}, {"kind", "amiga"}, {"mtime", 1.0}});
    EXPECT_GT(elvoria::testing::decode_info(mp3).frames, 4410);
    try {
        r.render(
            {{"path", (f.dir / "music" / "mdat.bad").string()}, {"kind", "amiga"}, {"mtime", 1.0}});
        FAIL() << "no error";
    } catch (const RenderError& e) {
        // Searched for and not compared whole, as the tool's own words may be wrapped in a longer
        // message.
        EXPECT_NE(std::string(e.what()).find("unsupported data"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace elvoria::retro
