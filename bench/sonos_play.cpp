// bench-links: elvoria_sonos elvoria_retro elvoria_server
// Sonos: from a play request to the speaker's first media request, for a 40-track album of
// ordinary files, a never-converted SID tune and a never-converted tracker module; and
// discovery with three rooms and with none. The speakers are the fake household of the
// tests, in network namespaces of their own (run as root).
#include <benchmark/benchmark.h>

#include <fstream>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "tests/playback/retro_fixtures.hpp"
#include "tests/sonos/household.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace elvoria;

// Uses the wall clock because `play` subtracts this value from the time the household noted for a
// request. A steady clock's zero point is unspecified, so the two readings could not be compared.
double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Member order matters: `tools` is built from `dir`, and `formats` from `tools`. Destruction runs
// the other way, so the manager goes before the media server it refers to, and the directory goes
// last.
struct Setup {
    elvoria::testing::TempDir dir;
    retro::Tools tools = retro::Tools::locate(dir / "tools");
    retro::Formats formats{tools, nullptr};
    std::shared_ptr<retro::Renderer> renderer;
    std::map<std::int64_t, Json> library;
    std::unique_ptr<elvoria::testing::Household> house;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<sonos::SonosManager> manager;

    explicit Setup(std::vector<elvoria::testing::FakeRoom> rooms) {
        house = std::make_unique<elvoria::testing::Household>(rooms);
        renderer =
            std::make_shared<retro::Renderer>(dir / "render", nullptr, nullptr, nullptr, nullptr,
                                              retro::default_converters(tools, formats, nullptr));
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                // The server looks tracks up by id here, so a benchmark must fill `library` before
                // it calls `play`; an id that is not in the map gives nullopt.
                auto it = library.find(id);
                if (it == library.end()) return std::nullopt;
                return it->second;
            },
            0, nullptr, renderer, dir / "web");
        media->start();
        sonos::ManagerLinks links;
        links.prefetch = [r = renderer](const std::vector<Json>& t) { r->prefetch(t, true); };
        manager = std::make_unique<sonos::SonosManager>(*media, links);
    }
    // Runs before any member is destroyed, so the server is stopped while the `library` its lookup
    // reads still exists.
    ~Setup() { media->stop(); }

    // Seconds from the request to the first media request the speaker makes.
    double play(const std::vector<Json>& tracks) {
        // Empties the household's log first, since the loop below takes `media[0]` as the first
        // request of this play; an entry left by an earlier one would give a wrong time.
        house->post({{"op", "clear"}});
        double start = epoch_now();
        manager->play("RINCON_A1400", tracks, 0);
        // Up to 1500 polls with 10 ms between them: about 15 s, plus the time the polls themselves
        // take, before the play counts as failed.
        for (int i = 0; i < 1500; ++i) {
            Json all = house->get();
            // An entry can be present while its status is still null, so the loop goes on until
            // the first request has been answered.
            if (!all["media"].empty() && !all["media"][0]["status"].is_null()) {
                // A quick request that was refused would be no start at all.
                long status = all["media"][0]["status"].get<long>();
                // 206 is as good as 200 here: it is the normal answer to a request for a byte
                // range.
                if (status != 200 && status != 206)
                    throw std::runtime_error("the speaker was answered " + std::to_string(status));
                // The result uses the time logged for the request, not the time of this poll, so
                // the 10 ms polling step does not add to it.
                return all["media"][0]["time"].get<double>() - start;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the speaker never had an answer for the track");
    }
};

std::vector<elvoria::testing::FakeRoom> one_room() {
    return {{"RINCON_A1400", "Kitchen"}};
}

void BM_SonosPlayAlbum(benchmark::State& state) {
    Setup s(one_room());
    // Discovery comes before the measured part, so its cost stays out of the play time.
    s.manager->discover();
    std::vector<Json> tracks;
    for (int i = 1; i <= 40; ++i) {
        fs::path p = s.dir / ("t" + std::to_string(i) + ".mp3");
        // 4 << 20 is 4,194,304 bytes, so the 40 files take 160 MiB of the temporary directory.
        // They hold one repeated letter, not real MP3 frames.
        std::ofstream(p) << std::string(4 << 20, 'm');
        Json t{{"id", i},       {"path", p.string()}, {"kind", "audio"}, {"title", "Track"},
               {"artist", "A"}, {"album", "B"},       {"duration", 240}};
        // The same record goes to the server's lookup and to the play request, under the same id.
        s.library[i] = t;
        tracks.push_back(t);
    }
    // `play` returns seconds, the unit SetIterationTime expects; writing the files above is not
    // part of them.
    for (auto _ : state) state.SetIterationTime(s.play(tracks));
}

void BM_SonosPlayRetro(benchmark::State& state, const char* kind) {
    Setup s(one_room());
    s.manager->discover();
    // Static, so the count goes on across repetitions and across both the "sid" and "module" runs:
    // no id or file number comes twice in one process.
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new file each time: never converted before.
        fs::path p =
            s.dir / (std::string(kind) + std::to_string(++n) + (kind[0] == 's' ? ".sid" : ".mod"));
        // The first letter of `kind` picks both the extension and the writer: "sid" gives a .sid
        // file from write_psid, "module" a .mod file from write_mod.
        if (kind[0] == 's')
            elvoria::testing::write_psid(p);
        else
            elvoria::testing::write_mod(p, 24);
        Json t{{"id", n},         {"path", p.string()}, {"kind", kind},
               {"title", "Tune"}, {"mtime", n},         {"duration", 180}};
        s.library[n] = t;
        state.ResumeTiming();
        state.SetIterationTime(s.play({t}));
    }
}

void BM_SonosDiscovery(benchmark::State& state) {
    std::vector<elvoria::testing::FakeRoom> rooms = {
        {"RINCON_A1400", "Kitchen"}, {"RINCON_B1400", "Bath"}, {"RINCON_C1400", "Attic"}};
    Setup s(rooms);
    // An argument of 0 keeps the three rooms in the household but turns `ssdp` off for each one,
    // so the search is expected to find none of them.
    if (state.range(0) == 0)
        for (const auto& r : rooms)
            s.house->post({{"op", "set"}, {"room", r.uid}, {"values", {{"ssdp", false}}}});
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        auto zones = s.manager->discover(4);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        // A run that finds the wrong number of rooms is reported as an error, so its time cannot
        // pass for a valid result.
        if (zones.size() != (state.range(0) ? 3u : 0u))
            state.SkipWithError("wrong number of rooms");
    }
}

}  // namespace

// With one iteration per repetition the function runs anew each time, so each of the ten samples
// has its own household, server and manager.
BENCHMARK(BM_SonosPlayAlbum)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SonosPlayRetro, sid, "sid")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SonosPlayRetro, module, "module")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
// Registers two cases: 3 leaves the rooms answering, 0 silences them.
BENCHMARK(BM_SonosDiscovery)
    ->Arg(3)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
