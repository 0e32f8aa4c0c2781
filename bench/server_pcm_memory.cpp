// bench-links: elvoria_server
// Peak memory of the process while 20 clients read decoded PCM at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "elvoria/server/media_server.hpp"
#include "elvoria/util/process.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Samples this process's resident memory while curl clients read one decoded track from a media
// server running inside it. The clients are separate processes, so their memory stays out of the
// figure. The benchmark makes the track with sox, notes the memory before the clients start and
// polls until the last one ends.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The field must include its colon. For "VmRSS:   20480 kB" the name is cut off, and stol
    // skips the blanks and stops at the unit, giving 20480. A missing field gives 0.
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

void BM_TwentyPcmStreams(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
    fs::path root = mkdtemp(pattern.data());
    util::RunOptions o;
    o.timeout = 120s;
    auto made = util::run({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2",
                           (root / "song.flac").string(), "synth", "120", "sine", "440"},
                          o);
    if (!made.ok()) return state.SkipWithError(made.err.c_str());
    // The server's lookup returns this track for any id and holds it by reference, so it is
    // declared before the server and outlives it.
    Json track{{"id", 1}, {"path", (root / "song.flac").string()}, {"kind", "audio"}};
    server::MediaServer media([&](std::int64_t) -> std::optional<Json> { return track; }, 0,
                              nullptr, nullptr, root);
    media.start();
    const std::string url = media.pcm_url(track, 3);
    long peak = 0;
    long before = 0;
    for (auto _ : state) {
        before = status_kib("VmRSS:");
        std::vector<util::Child> clients;
        // The rate limit keeps the downloads overlapping: 120 s of 16-bit stereo at 44.1 kHz is
        // 21,168,000 bytes, about five seconds at 4 MiB/s.
        for (int i = 0; i < 20; ++i)
            clients.push_back(util::spawn(
                {"curl", "-s", "--noproxy", "*", "--limit-rate", "4M", "-o", "/dev/null", url}));
        bool running = true;
        while (running) {
            // The peak is the highest of samples about 20 ms apart, and the first is taken before
            // any client is checked.
            peak = std::max(peak, status_kib("VmRSS:"));
            std::this_thread::sleep_for(20ms);
            running = false;
            for (auto& c : clients) running = running || c.running();
        }
        for (auto& c : clients) c.wait();
    }
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_peak_kib"] = static_cast<double>(peak);
    state.counters["rss_growth_kib"] = static_cast<double>(peak - before);
    // The server stops before the directory it serves from is deleted.
    media.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_TwentyPcmStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
