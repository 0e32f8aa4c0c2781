// bench-links: elvoria_dlna elvoria_api elvoria_retro elvoria_server sndfile
// Other speakers against Debian's gmediarender in network namespaces of its own (root):
// `output_play` to the renderer's first media request, for an MP3, a tracker module and a
// 3-minute SID tune never converted before; and `outputs_discover` with that renderer beside four
// families that take their whole time-out, as browsers of mDNS and the like do, to show that a
// discovery lasts about its longest family, not the sum.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/outputs/library_fixture.hpp"
#include "tests/outputs/renderer_net.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace elvoria;
using elvoria::testing::RendererNet;
// Measures how long a network speaker takes to start and how long a search for speakers lasts.
// Setup writes the tunes, indexes them, starts a RendererNet and a media server, and joins them
// through an Api with its output families. BM_OutputPlay keeps one Setup in shared() for its
// rounds; play() runs output_play on a thread and watches the kernel's connection table until the
// renderer reaches the media server. BM_OutputsDiscover drops that shared Setup and builds its own
// with four slow families added. Both hand over times they measured themselves, so set-up and
// clean-up stay out of the figures.
const std::string UID = std::string("dlna:uuid:") + RendererNet::UUID;
// Modules get ids from 100 and SIDs from 200, so more than 100 modules would run into the SID ids.
constexpr int MODULES = 40;
constexpr int SIDS = 40;

// Open TCP connections from the renderer to the media server, read from the kernel's
// table of this network namespace.
int renderer_connections(int port) {
    // This table covers IPv4 only; if it cannot be opened, the reads fail and the count is 0.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    char remote_hex[9];
    // The kernel prints the address as one 32-bit word, so on a little-endian machine its octets
    // appear in reverse: the first, 10, is the 0A at the end. Eight digits and the terminator fill
    // the nine bytes.
    std::snprintf(remote_hex, sizeof remote_hex, "%08X", 0x02004F0Au);  // 10.79.0.2
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, st;
        f >> slot >> local >> remote >> st;
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port follows the colon in hex: 1F90 means 8080.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (remote.substr(0, 8) != remote_hex) continue;
        // 01 is an established connection and 03 one whose handshake is still under way on the
        // receiving side, so a connection counts from its first moments.
        if (st == "01" || st == "03") ++n;
    }
    return n;
}

// Members are destroyed in reverse order: dir comes first so that the folder outlives what keeps
// files in it, and lib stands before media, whose callback holds a raw pointer to it.
struct Setup {
    elvoria::testing::TempDir dir;
    std::unique_ptr<RendererNet> net;
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<retro::Tools> tools;
    std::unique_ptr<retro::Formats> formats;
    std::shared_ptr<retro::Renderer> renderer;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;
    int next_module = 0;
    int next_sid = 0;

    explicit Setup(std::vector<outputs::Family> extra = {}) {
        std::vector<elvoria::testing::Row> rows{{1, dir / "song.mp3", "Song", 180}};
        elvoria::testing::write_tone(dir / "song.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
                                     44100, 180);
        for (int i = 0; i < MODULES; ++i) {
            auto p = dir / ("tune" + std::to_string(i) + ".mod");
            elvoria::testing::write_mod(p, 24);
            rows.push_back({100 + i, p, "Tune", 180, "module", "MOD"});
        }
        // Each its own file, so that none is ever converted before its round.
        for (int i = 0; i < SIDS; ++i) {
            auto p = dir / ("tune" + std::to_string(i) + ".sid");
            elvoria::testing::write_psid(p);
            rows.push_back({200 + i, p, "Tune", 180, "sid", "SID"});
        }
        lib = elvoria::testing::make_library(dir / "library.db", rows);
        net = std::make_unique<RendererNet>(dir / "gmediarender.log");
        config = std::make_unique<Config>(dir / "config.json");
        tools = std::make_unique<retro::Tools>(retro::Tools::locate(dir / "tools"));
        formats = std::make_unique<retro::Formats>(*tools, nullptr);
        renderer =
            std::make_shared<retro::Renderer>(dir / "render", nullptr, nullptr, nullptr, nullptr,
                                              retro::default_converters(*tools, *formats, nullptr));
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, renderer, dir / "web");
        media->start();
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
        std::vector<outputs::Family> families;
        families.push_back(outputs::dlna::dlna_family());
        for (auto& f : extra) families.push_back(std::move(f));
        api->attach_outputs(std::make_shared<outputs::Outputs>(std::move(families)));
    }
    ~Setup() {
        // Stops the server while the library and renderer it draws on still exist.
        media->stop();
        api.reset();
    }

    // Seconds from output_play to the renderer's first connection for the track.
    double play(std::int64_t id) {
        // A connection left from the round before would pass for an instant start, so the output
        // is released and old connections get about 5 seconds, 500 waits of 10 ms, to go.
        api->call("output_release", Json::array({UID}));
        for (int i = 0; i < 500 && renderer_connections(media->port()) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto start = std::chrono::steady_clock::now();
        // Runs beside the poll, so a connection made before output_play returns is caught as it
        // appears. The table is read about once a millisecond, which limits how fine the result
        // can be.
        std::thread call([&] { api->call("output_play", Json::array({UID, id, 0})); });
        // Stays -1 if no connection shows in 30,000 polls, at least 30 seconds; the caller takes a
        // negative value as failure.
        double seconds = -1;
        for (int i = 0; i < 30000; ++i) {
            if (renderer_connections(media->port()) > 0) {
                seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Needed whether or not a connection was seen: destroying a joinable thread ends the
        // program, and the lambda refers to this call's id.
        call.join();
        return seconds;
    }
};

// Returns the holder by reference, so that a benchmark can fill it once it knows the renderer can
// run, and others can empty it.
std::unique_ptr<Setup>& shared() {
    static std::unique_ptr<Setup> s;
    return s;
}

enum class Kind { mp3, module, sid };

void BM_OutputPlay(benchmark::State& state, Kind kind) {
    if (!elvoria::testing::can_run_gmediarender()) {
        state.SkipWithError("needs root and gmediarender");
        return;
    }
    if (!shared()) {
        shared() = std::make_unique<Setup>();
        Json found = shared()->api->call("outputs_discover", Json::array());
        if (found["devices"].size() != 1) {
            state.SkipWithError("the renderer was not found");
            return;
        }
    }
    Setup& s = *shared();
    for (auto _ : state) {
        // Checked before the counters move, so ids stay within the tunes that were written. Each
        // round takes a new tune, since a conversion done earlier could shorten the time.
        if ((kind == Kind::module && s.next_module >= MODULES) ||
            (kind == Kind::sid && s.next_sid >= SIDS)) {
            state.SkipWithError("out of fresh tunes");
            break;
        }
        const std::int64_t id = kind == Kind::module ? 100 + s.next_module++
                                : kind == Kind::sid  ? 200 + s.next_sid++
                                                     : 1;
        double t = s.play(id);
        if (t < 0) {
            state.SkipWithError("the renderer never asked for the track");
            break;
        }
        state.SetIterationTime(t);
    }
}

// A family that finds nothing after its whole time-out.
outputs::Family waiting(const std::string& key, std::shared_ptr<std::atomic<double>> spent) {
    outputs::Family f;
    f.key = key;
    // The lambda shares ownership of the counter, and adds the time measured rather than timeout
    // because a sleep can overrun.
    f.discover = [spent](double timeout) {
        auto t = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
        *spent =
            *spent + std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        return outputs::Devices{};
    };
    return f;
}

void BM_OutputsDiscover(benchmark::State& state) {
    if (!elvoria::testing::can_run_gmediarender()) {
        state.SkipWithError("needs root and gmediarender");
        return;
    }
    // Drops the renderer left by the play benchmarks before Setup starts another, so that the two
    // do not run at once.
    shared().reset();
    auto spent = std::make_shared<std::atomic<double>>(0);
    std::vector<outputs::Family> extra;
    for (const char* key : {"chromecast", "airplay", "heos", "bluos"})
        extra.push_back(waiting(key, spent));
    Setup s(std::move(extra));
    double sum = 0;
    for (auto _ : state) {
        *spent = 0;
        auto t = std::chrono::steady_clock::now();
        Json found = s.api->call("outputs_discover", Json::array());
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        state.SetIterationTime(wall);
        if (found["devices"].size() != 1) state.SkipWithError("the renderer was not found");
        // An upper bound for running the families one after another: with a time-out of 3 s, say,
        // the four waits make 12 s and a wall time of 3 s brings the sum to 15 s, against the 3 s
        // reported.
        sum = spent->load() + wall;
    }
    // The four waiting families plus (at most) the wall time of the DLNA one.
    state.counters["families_sum_s"] = sum;
}

}  // namespace

// One iteration per repetition, so that each of the ten start times enters the aggregates by
// itself.
BENCHMARK_CAPTURE(BM_OutputPlay, mp3, Kind::mp3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OutputPlay, module, Kind::module)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_OutputPlay, sid, Kind::sid)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OutputsDiscover)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Tears the shared Setup down inside main instead of leaving it to the destruction of statics
    // after main returns.
    shared().reset();
    benchmark::Shutdown();
    return 0;
}
