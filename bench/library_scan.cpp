// bench-links: elvoria_library elvoria_retro
// First scan and no-change rescan of the folder named by ELVORIA_BENCH_LIBRARY (made by
// bench/make_library.sh), with the program's own format detection. Reports the
// process's peak memory, its CPU time over all threads and that of the converters it ran.
//
// ELVORIA_BENCH_DB names the database to use (kept afterwards: its driver removes it), so that the
// side-by-side drivers can run one first scan or one rescan per process; without it a throw-away
// one serves, removed at exit, and the rescan follows the first scan in the same process.
// ELVORIA_BENCH_ITERATIONS sets the rescan's iterations (3 by default).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bench/side_by_side.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/retro/formats.hpp"

namespace {
namespace fs = std::filesystem;
using elvoria::library::Library;

const char* folder() {
    return std::getenv("ELVORIA_BENCH_LIBRARY");
}

fs::path db_path() {
    static fs::path p = [] {
        if (const char* chosen = std::getenv("ELVORIA_BENCH_DB")) return fs::path(chosen);
        return bench::temp_folder() / "library.db";
    }();
    return p;
}

elvoria::retro::Formats& formats() {
    static elvoria::retro::Formats f(
        elvoria::retro::Tools::locate(db_path().parent_path() / "tools"), nullptr);
    return f;
}

void remove_db() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(db_path().string() + suffix, ec);
}

void scan(benchmark::State& state, bool fresh) {
    if (!folder()) {
        state.SkipWithError("set ELVORIA_BENCH_LIBRARY to a folder made by make_library.sh");
        return;
    }
    std::int64_t tracks = 0;
    // The converters a scan runs (module and tune lengths) are its work too; the
    // process's own CPU clock leaves them out.
    double children = 0;
    for (auto _ : state) {
        const double children0 = bench::reaped_children_cpu();
        state.PauseTiming();
        if (fresh) remove_db();
        // The program opens its library once at start-up; a rescan finds it open.
        std::optional<Library> opened;
        if (!fresh) opened.emplace(db_path(), elvoria::library::retro_hooks(formats(), nullptr));
        state.ResumeTiming();
        if (!opened) opened.emplace(db_path(), elvoria::library::retro_hooks(formats(), nullptr));
        Library& lib = *opened;
        lib.start_scan(fs::path(folder()));
        lib.wait_scan();
        state.PauseTiming();
        auto status = lib.scan_status();
        if (!status["error"].get<std::string>().empty())
            state.SkipWithError(status["error"].get<std::string>().c_str());
        tracks = lib.stats()["tracks"].get<std::int64_t>();
        children += bench::reaped_children_cpu() - children0;
        state.ResumeTiming();
    }
    state.counters["tracks"] = static_cast<double>(tracks);
    state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
    state.counters["children_cpu_s"] =
        benchmark::Counter(children, benchmark::Counter::kAvgIterations);
}

void BM_FirstScan(benchmark::State& state) {
    scan(state, true);
}
void BM_Rescan(benchmark::State& state) {
    scan(state, false);
}

}  // namespace

int main(int argc, char** argv) {
    int rescans = 3;
    if (const char* n = std::getenv("ELVORIA_BENCH_ITERATIONS"))
        rescans = std::max(1, std::atoi(n));
    benchmark::RegisterBenchmark("BM_FirstScan", BM_FirstScan)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark("BM_Rescan", BM_Rescan)
        ->Iterations(rescans)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
