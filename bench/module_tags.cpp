// bench-links: elvoria_retro
// Module tag reading with the real openmpt123, per file. The anchor is starting and
// reaping a program that does nothing (/bin/true) through the same process helper.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "elvoria/retro/formats.hpp"

namespace {
namespace fs = std::filesystem;
using namespace elvoria::retro;

// A four-channel ProTracker module with one pattern and one short sample.
std::string protracker() {
    // Header size: 20 bytes of title, 31 sample entries of 30 bytes, 2 bytes for song length and
    // restart, 128 order bytes and a 4-byte tag make 1084.
    std::string m(1084, '\0');
    m.replace(0, 10, "Bench tune");
    m[20 + 22] = 0;
    // Sample lengths are big-endian counts of 16-bit words, so 32 means the 64 bytes appended at
    // the end; change both together.
    m[20 + 23] = 32;
    m[20 + 25] = 64;
    // Sets the low byte of the repeat length in all 31 entries. The last one lands on 949, right
    // before the song length at 950.
    for (int s = 0; s < 31; ++s) m[20 + 30 * s + 29] = 1;
    m[950] = 1;
    m[951] = 127;
    m.replace(1080, 4, "M.K.");
    // 64 rows x 4 channels x 4 bytes. The first cell holds period 0x1AC, or 428, and sample 1.
    std::string pattern(1024, '\0');
    pattern[0] = 0x01;
    pattern[1] = static_cast<char>(0xAC);
    pattern[2] = 0x10;
    return m + pattern + std::string(64, 'x');
}

struct Fixture {
    fs::path root, file;
    Formats formats{Tools::locate("/nonexistent", Platform::linux_like), nullptr};
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        file = root / "tune.mod";
        std::ofstream(file, std::ios::binary) << protracker();
        // The result is dropped; calling it here keeps any first-call work out of the timed loop.
        formats.module_extensions();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_read_module_tags(benchmark::State& state) {
    auto& f = fixture();
    if (!f.formats.tools().has_openmpt()) {
        state.SkipWithError("openmpt123 missing");
        return;
    }
    for (auto _ : state) {
        auto tags = f.formats.read_module_tags(f.file);
        // Proves that openmpt123 really read the file, since a failed run would otherwise look
        // fast.
        if (tags["title"] != "Bench tune") state.SkipWithError("openmpt123 gave no title");
        benchmark::DoNotOptimize(tags);
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time, because the work happens in a child process whose CPU time the benchmark thread is
// not charged for.
BENCHMARK(BM_read_module_tags)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_anchor_run_true(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(_run({"/bin/true"}, std::chrono::seconds(10)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_anchor_run_true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
