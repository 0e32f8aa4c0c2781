// bench-links: elvoria_server
// CD-quality copy of a 5-minute 24-bit 96 kHz FLAC, round by round beside
// `sox in.flac -b 16 out.flac rate -v|-h 48000 dither` on the same file.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "bench/side_by_side.hpp"
#include "elvoria/server/transcode.hpp"
#include "elvoria/util/process.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Input {
    Input() {
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        util::RunOptions o;
        o.timeout = 300s;
        // Two tones and some noise, so the encoder and resampler have real work.
        auto r = util::run({"sox",       "-n",    "-r",
                            "96000",     "-b",    "24",
                            "-c",        "2",     (root / "in.flac").string(),
                            "synth",     "300",   "sine",
                            "1000",      "sine",  "3333",
                            "pinknoise", "remix", "1,3",
                            "2,3",       "gain",  "-6"},
                           o);
        ok = r.ok();
        error = r.err;
    }
    ~Input() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    bool ok = false;
    std::string error;
};

Input& input() {
    static Input i;
    return i;
}

int rate_of(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return 0;
    sf_close(f);
    return info.samplerate;
}

// Round by round beside sox with the same output rate and dither; argument 0 gives sox
// its very-high-quality filter (`rate -v`, a longer filter than ours), 1 the
// high-quality one that Elvoria's resampler setting equals (`rate -h`).
void BM_CdQualityBesideSox(benchmark::State& state) {
    auto& in = input();
    if (!in.ok) return state.SkipWithError(in.error.c_str());
    const std::string filter = state.range(0) == 0 ? "-v" : "-h";
    const auto ours_out = in.root / "elvoria.flac";
    const auto sox_out = in.root / "sox.flac";
    const int rate = server::target_rate(rate_of(in.root / "in.flac"));
    util::RunOptions o;
    o.timeout = 300s;
    std::string failure;
    for (auto _ : state) {
        auto rounds = bench::alternate(
            static_cast<int>(state.range(1)),
            [&] {
                return bench::measure(
                    [&] { server::to_cd_quality(in.root / "in.flac", ours_out); });
            },
            [&] {
                return bench::measure([&] {
                    auto r = util::run(
                        {"sox", (in.root / "in.flac").string(), "-b", "16", sox_out.string(),
                         "rate", filter, std::to_string(rate), "dither"},
                        o);
                    if (!r.ok()) failure = "sox: " + r.err;
                });
            });
        bench::report(state, rounds, "sox");
    }
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    if (rate_of(ours_out) != rate || rate_of(sox_out) != rate)
        return state.SkipWithError("output rates differ");
    state.counters["rate"] = rate;
    state.counters["elvoria_bytes"] = static_cast<double>(fs::file_size(ours_out));
    state.counters["sox_bytes"] = static_cast<double>(fs::file_size(sox_out));
}

}  // namespace

BENCHMARK(BM_CdQualityBesideSox)
    ->Args({0, 5})
    ->Args({1, 5})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
