// bench-links: elvoria_retro
// Format detection over a generated collection of mixed file types. The anchor is one
// stat() per path, the least any per-file check costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/uade.hpp"

namespace {
namespace fs = std::filesystem;
using namespace elvoria::retro;

constexpr std::size_t PATHS = 100000;

// Constructing it writes a temporary tree and destroying it removes that tree. `paths` holds
// 100,000 names, but just the .sid, .dat and .dsf ones are written to disk, so nothing may open
// the others.
struct Collection {
    fs::path root;
    std::vector<fs::path> paths;
    std::size_t magic_names = 0;  // .sid, .dat and .dsf: the ones detection must open
    // Declared before `formats`, which is handed its raw pointer: members are destroyed in reverse
    // order, so the bridge outlives its user.
    std::unique_ptr<UadeBridge> uade;
    std::unique_ptr<Formats> formats;

    Collection() {
        // mkdtemp overwrites the X's in place, hence a writable string of our own rather than a
        // temporary or a literal.
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        auto tools = root / "tools";
        for (auto p : {tools / "zxtune" / "zxtune123", tools / "vgmstream" / "vgmstream-cli"}) {
            // An ofstream does not make missing folders and would fail silently, so the parent has
            // to exist first.
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
        auto prefix = root / "uade";
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "share" / "uade");
        std::ofstream(prefix / "bin" / "uade123") << "#!/bin/sh\n";
        fs::permissions(prefix / "bin" / "uade123", fs::perms::owner_all);
        std::ofstream(prefix / "share" / "uade" / "eagleplayer.conf")
            << "prefixes=mdat,smpl\nprefixes=tfx,tfmx\nprefixes=sid,smn\nprefixes=jam,jc\nprefixes="
               "dw,dwold\n";
        UadeOptions o = UadeOptions::from_environment(tools, root / "data");
        // Replaces the environment lookup: one name is answered with the prefix made above and any
        // other counts as unset. `prefix` is captured by value because the function may outlive
        // this constructor's locals.
        o.env = [prefix](const std::string& name) -> std::optional<std::string> {
            if (name == "ELVORIA_UADE_PREFIX") return prefix.string();
            return std::nullopt;
        };
        uade = std::make_unique<UadeBridge>(o);
        formats = std::make_unique<Formats>(Tools::locate(tools, Platform::linux_like), uade.get());

        // Weighted mix of what a retro-minded collection holds.
        const std::vector<std::pair<const char*, int>> mix{
            {".mp3", 25},  {".flac", 15}, {".m4a", 4}, {".mod", 6},   {".xm", 4},  {".it", 3},
            {".s3m", 2},   {".sid", 10},  {".dat", 2}, {".dsf", 2},   {".spc", 3}, {".nsf", 2},
            {".brstm", 2}, {".adx", 1},   {".mid", 4}, {".jpg", 4},   {".txt", 2}, {".nfo", 1},
            {"mdat.", 2},  {"MOD.", 1},   {".xyz", 2}, {".psflib", 1}};
        std::vector<int> weights;
        for (const auto& m : mix) weights.push_back(m.second);
        // Weights are relative and need not add up to 100. Here they sum to 98, so .sid, .dat and
        // .dsf with 10 + 2 + 2 take 14/98, about 14,300 of the 100,000 names.
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        // A fixed seed gives the same mix on each run, which keeps results comparable.
        std::mt19937 rng(42);
        auto folder = root / "music";
        fs::create_directories(folder);
        for (std::size_t i = 0; i < PATHS; ++i) {
            std::string kind = mix[pick(rng)].first;
            // A kind ending in a dot is a prefix, otherwise a suffix: number 8 becomes "mdat.Song
            // 8" or "Song 8.mp3".
            std::string name = kind.back() == '.' ? kind + "Song " + std::to_string(i)
                                                  : "Song " + std::to_string(i) + kind;
            fs::path p = folder / name;
            // Files get content here because detection opens them. `i` counts all names, not just
            // these kinds, so a file whose number divides by 5 gets the unknown "XXXX" header.
            if (kind == ".sid" || kind == ".dat" || kind == ".dsf") {
                ++magic_names;
                // Most SIDs are PSIDs; the others are SidMon modules or data.
                std::ofstream(p, std::ios::binary)
                    << (i % 5 ? (kind == ".dsf" ? "PSF\x12" : "PSID") : "XXXX");
            }
            paths.push_back(std::move(p));
        }
        formats->kind_of(paths.front());  // module formats and the UADE probe, once
    }
    ~Collection() {
        // The error_code overload reports failure without throwing, since an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on the first call and shared by both benchmarks. They call it ahead of their timing loops,
// so writing the tree is not measured, and the tree goes away at program exit.
Collection& collection() {
    static Collection c;
    return c;
}

void BM_kind_of(benchmark::State& state) {
    auto& c = collection();
    std::uint64_t reads = 0, recognised = 0;
    for (auto _ : state) {
        // The counter runs on across passes and benchmark runs, so a pass is measured as the
        // difference between two readings.
        auto before = c.formats->detection_reads();
        for (const auto& p : c.paths) {
            auto k = c.formats->kind_of(p);
            recognised += k.has_value();
            benchmark::DoNotOptimize(k);
        }
        reads += c.formats->detection_reads() - before;
    }
    // One item is one path, which makes the reported rate comparable with the anchor's.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.paths.size()));
    // Dividing by the iterations gives a per-pass figure that does not depend on how many passes
    // the library chose to run.
    state.counters["reads_per_pass"] =
        static_cast<double>(reads) / static_cast<double>(state.iterations());
    state.counters["magic_names"] = static_cast<double>(c.magic_names);
    state.counters["recognised"] =
        static_cast<double>(recognised) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_kind_of)->Unit(benchmark::kMillisecond);

void BM_anchor_stat_each_path(benchmark::State& state) {
    auto& c = collection();
    for (auto _ : state) {
        for (const auto& p : c.paths) {
            struct stat st;
            // Names that were not written to disk make stat() fail; the cost of the lookup is
            // still what is measured.
            benchmark::DoNotOptimize(::stat(p.c_str(), &st));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.paths.size()));
}
BENCHMARK(BM_anchor_stat_each_path)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
