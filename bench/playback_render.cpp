// bench-links: elvoria_retro
// Retro playback: a 3-minute module rendered and encoded by the renderer against the
// same work done by openmpt123 to WAV and then lame -b 192; time to the first byte of
// a never-converted 5-minute SID tune's MP3 against sidplayfp writing its first second
// alone; the processor time of a whole 3-minute SID conversion; memory with 4
// conversions at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "bench/side_by_side.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace elvoria;

// Times the retro renderer against files the fixtures write to a temporary directory, with a chain
// of openmpt and lame as the yardstick for modules. Setup holds the tools, formats and renderer
// for one run, and make() can put a fresh renderer in the same directory. The loops that render
// raise the track's mtime on each pass, so no pass presents a track equal to an earlier one, and
// cleaning up happens with the timer paused. The length is 24 patterns of 7.68 s, or 184.32 s.
constexpr int THREE_MINUTES = 24;  // patterns of 7.68 s

// Member order matters: tools is located under dir, formats takes tools, and the converters take
// both. Destruction runs in reverse, so the renderer goes before what it was built from and before
// its directory.
struct Setup {
    testing::TempDir dir;
    retro::Tools tools = retro::Tools::locate(dir / "tools");
    retro::Formats formats{tools, nullptr};
    std::unique_ptr<retro::Renderer> renderer;
    Setup() { make(); }
    void make() {
        renderer =
            std::make_unique<retro::Renderer>(dir / "render", nullptr, nullptr, nullptr, nullptr,
                                              retro::default_converters(tools, formats, nullptr));
    }
};

// Built step by step: GCC 12 warns wrongly (-Wrestrict) on "m" + std::to_string(i).
fs::path module_file(const fs::path& dir, int i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'm');
    name += ".mod";
    return dir / name;
}

Json module_track(const fs::path& p, double mtime) {
    return {{"path", p.string()}, {"kind", "module"}, {"mtime", mtime}};
}

void BM_ModuleRenderer(benchmark::State& state) {
    Setup s;
    testing::write_mod(s.dir / "long.mod", THREE_MINUTES);
    double n = 0;
    for (auto _ : state) {
        auto out = s.renderer->render(module_track(s.dir / "long.mod", ++n));
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        s.renderer->clear_legacy();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ModuleRenderer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ModuleOpenmptThenLame(benchmark::State& state) {
    Setup s;
    testing::write_mod(s.dir / "long.mod", THREE_MINUTES);
    const auto wav = s.dir / "out.wav", mp3 = s.dir / "out.mp3";
    for (auto _ : state) {
        auto a = util::run(retro::openmpt_render_command(s.tools.openmpt, wav, s.dir / "long.mod",
                                                         1, s.formats.openmpt_has_banner()));
        auto b = util::run({"lame", "--quiet", "-b", "192", wav.string(), mp3.string()});
        if (!a.ok() || !b.ok()) state.SkipWithError("tool failed");
        state.PauseTiming();
        fs::remove(wav);
        fs::remove(mp3);
        state.ResumeTiming();
    }
}
// Real time is used because the work happens in child processes, which the benchmark's own CPU
// clock does not count.
BENCHMARK(BM_ModuleOpenmptThenLame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Ends a copy at the first chunk: the exception leaves copy() and is caught in the loop, so the
// time covers the wait for that chunk and not the whole 300 s tune.
struct FirstByte : server::Sink {
    void write(std::string_view) override { throw std::runtime_error("got it"); }
};

void BM_SidFirstAudioByte(benchmark::State& state) {
    Setup s;
    testing::write_psid(s.dir / "tone.sid");
    double n = 0;
    for (auto _ : state) {
        const Json t = {{"path", (s.dir / "tone.sid").string()},
                        {"kind", "sid"},
                        {"mtime", ++n},
                        {"duration", 300}};
        auto src = std::get<std::shared_ptr<server::AudioSource>>(s.renderer->source(t));
        FirstByte sink;
        try {
            src->copy(sink, 0, 1);
        } catch (const std::runtime_error&) {
        }
        state.PauseTiming();
        s.renderer.reset();  // stops the emulator
        s.make();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SidFirstAudioByte)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// What the first byte above is measured against: the emulator alone, one second.
void BM_SidplayfpFirstSecond(benchmark::State& state) {
    Setup s;
    testing::write_psid(s.dir / "tone.sid");
    for (auto _ : state) {
        util::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        auto r =
            util::run(retro::sidplay_command(s.tools.sidplay, s.dir / "tone.sid", s.dir / "one.wav",
                                             1, retro::Clock::pal, std::nullopt),
                      o);
        if (r.exit_code != 0) state.SkipWithError("sidplayfp failed");
    }
}
BENCHMARK(BM_SidplayfpFirstSecond)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The processor time of a whole conversion, the emulator's and ours: encoding while the
// emulator writes must cost no more than encoding once it is done.
void BM_SidWholeConversion(benchmark::State& state) {
    Setup s;
    testing::write_psid(s.dir / "tone.sid");
    double n = 0, cpu = 0;
    for (auto _ : state) {
        const double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
        auto out = s.renderer->render({{"path", (s.dir / "tone.sid").string()},
                                       {"kind", "sid"},
                                       {"mtime", ++n},
                                       {"duration", 180}});
        benchmark::DoNotOptimize(out);
        cpu += cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before;
        state.PauseTiming();
        s.renderer->clear_legacy();
        state.ResumeTiming();
    }
    state.counters["cpu_s"] = cpu / std::max(n, 1.0);
}
BENCHMARK(BM_SidWholeConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Linux gives ru_maxrss in KiB, and as a high-water mark it never falls during the process.
long rss_kb(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_maxrss;
}

// Run alone (--benchmark_filter=Four) so that the peak is this case's own.
void BM_FourModulesAtOnce(benchmark::State& state) {
    Setup s;
    for (int i = 0; i < 4; ++i) testing::write_mod(module_file(s.dir.path(), i), THREE_MINUTES);
    double n = 0;
    for (auto _ : state) {
        ++n;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back(
                [&, i] { s.renderer->render(module_track(module_file(s.dir.path(), i), n)); });
        for (auto& t : threads) t.join();
    }
    state.counters["self_peak_MB"] = bench::peak_rss_mib();
    state.counters["largest_child_peak_MB"] = static_cast<double>(rss_kb(RUSAGE_CHILDREN)) / 1024;
}
BENCHMARK(BM_FourModulesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
