// bench-links: elvoria_server
// CD-quality copy of a 5-minute 24-bit 96 kHz FLAC, side by side with
// `sox in.flac -b 16 out.flac rate -v 48k dither` on the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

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

void BM_ToCdQuality(benchmark::State& state) {
    auto& in = input();
    if (!in.ok) return state.SkipWithError(in.error.c_str());
    for (auto _ : state) server::to_cd_quality(in.root / "in.flac", in.root / "elvoria.flac");
    state.counters["out_bytes"] = static_cast<double>(fs::file_size(in.root / "elvoria.flac"));
}

void BM_Sox(benchmark::State& state) {
    auto& in = input();
    if (!in.ok) return state.SkipWithError(in.error.c_str());
    util::RunOptions o;
    o.timeout = 300s;
    for (auto _ : state) {
        auto r = util::run({"sox", (in.root / "in.flac").string(), "-b", "16",
                            (in.root / "sox.flac").string(), "rate", "-v", "48k", "dither"},
                           o);
        if (!r.ok()) return state.SkipWithError(r.err.c_str());
    }
    state.counters["out_bytes"] = static_cast<double>(fs::file_size(in.root / "sox.flac"));
}

}  // namespace

BENCHMARK(BM_ToCdQuality)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Sox)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
