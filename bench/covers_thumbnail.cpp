// bench-links: elvoria_covers
// Thumbnails of 3000 x 3000 photos, side by side with
// `convert IN -resize 600x600 -quality 85 OUT` (ImageMagick) on the same files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "elvoria/covers/thumbnail.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/process.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A photo is 27,000,000 bytes of raw pixels before encoding.
constexpr int SIDE = 3000;
constexpr int FILES = 8;

// Smooth shapes with fine grain, so the encoder and the filter both have work.
std::string photo(int seed) {
    // Seeded with the photo's number, so the noise differs between photos but repeats from run to
    // run.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grain(-12, 12);
    std::vector<unsigned char> px(static_cast<size_t>(SIDE) * SIDE * 3);
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x) {
            // Positions are scaled to the range 0 to 1, so the shapes keep their look if SIDE
            // changes.
            double u = x / double(SIDE), v = y / double(SIDE);
            auto* p = &px[(static_cast<size_t>(y) * SIDE + x) * 3];
            // The waves stay within 28 to 228. Grain of up to 12 either way makes that 16 to 240,
            // so the clamp below comes into play just when these numbers are raised.
            double r = 128 + 100 * std::sin(6 * u + seed) * std::cos(4 * v);
            double g = 128 + 100 * std::sin(9 * v + 2 * seed);
            double b = 128 + 100 * std::cos(5 * (u + v) + seed);
            p[0] = static_cast<unsigned char>(std::clamp(r + grain(rng), 0.0, 255.0));
            p[1] = static_cast<unsigned char>(std::clamp(g + grain(rng), 0.0, 255.0));
            p[2] = static_cast<unsigned char>(std::clamp(b + grain(rng), 0.0, 255.0));
        }
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means rows are packed without padding, as `px` is. The buffer is allocated by
    // the call and freed with tjFree after the copy.
    tjCompress2(tj, px.data(), SIDE, 0, SIDE, TJPF_RGB, &buf, &size, TJSAMP_420, 92, 0);
    std::string out(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

struct Input {
    Input() {
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        for (int i = 0; i < FILES; ++i) {
            fs::path p = root / ("photo" + std::to_string(i) + ".jpg");
            // The temporary stream closes at the end of the statement, so the file is complete
            // before its path is listed.
            std::ofstream(p, std::ios::binary) << photo(i);
            files.push_back(p);
        }
    }
    ~Input() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::vector<fs::path> files;
};

// Built on first use, ahead of either timed loop, and shared, so both sides read the same files.
Input& input() {
    static Input i;
    return i;
}

// Reading the file is part of the work, as when a folder image is first met.
void BM_ElvoriaThumbnail(benchmark::State& state) {
    auto& in = input();
    size_t out_bytes = 0;
    for (auto _ : state)
        for (const auto& f : in.files) out_bytes = covers::thumbnail(*util::read_file(f)).size();
    // One iteration covers the eight files, so three iterations count as 24 items and the rate is
    // per photo.
    state.SetItemsProcessed(state.iterations() * FILES);
    state.counters["last_out_bytes"] = static_cast<double>(out_bytes);
}

void BM_ImageMagickConvert(benchmark::State& state) {
    auto& in = input();
    util::RunOptions o;
    o.timeout = 120s;
    // Overwritten for each photo and removed with the input folder. Its final size is the last
    // photo's, matching the counter of the other benchmark.
    fs::path out = in.root / "convert.jpg";
    for (auto _ : state)
        for (const auto& f : in.files) {
            // A new process per photo, with up to 120 s for each, so process start-up is part of
            // this figure.
            auto r = util::run(
                {"convert", f.string(), "-resize", "600x600", "-quality", "85", out.string()}, o);
            // Leaves at the first failure, before the size of an output that may not exist is
            // read.
            if (!r.ok()) return state.SkipWithError(("convert: " + r.err).c_str());
        }
    state.SetItemsProcessed(state.iterations() * FILES);
    state.counters["last_out_bytes"] = static_cast<double>(fs::file_size(out));
}

}  // namespace

// Real time on both, because convert works in a child process whose CPU time would not be counted
// here.
BENCHMARK(BM_ElvoriaThumbnail)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagickConvert)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
