// bench-links: elvoria_cast elvoria_api elvoria_server sndfile
// `output_play` to a Chromecast: from the call to the fake Chromecast's first request for
// the track on the media server, all on loopback (the fake from tests/fakes, over TLS).
#include <benchmark/benchmark.h>

#include <fstream>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/outputs/cast/cast.hpp"
#include "elvoria/outputs/registry.hpp"
#include "elvoria/server/media_server.hpp"
#include "tests/outputs/fake_device.hpp"
#include "tests/outputs/library_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace elvoria;

// The whole chain for one run: a certificate, the fake device that uses it, a one-track library,
// the media server the device fetches from, and the interface that starts playback.
struct Setup {
    elvoria::testing::TempDir dir;
    std::unique_ptr<elvoria::testing::FakeDevice> fake;
    std::unique_ptr<Config> config;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<api::Api> api;

    Setup() {
        // Makes a throwaway self-signed certificate and key for the fake's TLS side. It must
        // finish before the fake starts, since the fake is given these two paths.
        auto child = util::spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                  "/CN=Chromecast", "-keyout", (dir / "key.pem").string(), "-out",
                                  (dir / "cert.pem").string()});
        if (child.wait() != 0) throw std::runtime_error("openssl req failed");
        fake = std::make_unique<elvoria::testing::FakeDevice>(
            "cast_device.py",
            Json{{"ip", "127.0.0.1"},
                 {"port", 0},
                 {"cert", (dir / "cert.pem").string()},
                 {"key", (dir / "key.pem").string()},
                 {"play_seconds", 600}},
            dir.path());
        std::vector<elvoria::testing::Row> rows{{1, dir / "song.mp3", "Song", 180}};
        // The file has to exist before playback, because the media server serves it to the fake as
        // the track.
        elvoria::testing::write_tone(dir / "song.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
                                     44100, 30);
        lib = elvoria::testing::make_library(dir / "library.db", rows);
        config = std::make_unique<Config>(dir / "config.json");
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, nullptr, dir / "web");
        // Must be running before a play: the measured moment is the fake's request to this server.
        media->start();
        api = std::make_unique<api::Api>(*config, dir / "debug.log",
                                         api::Services{lib.get(), media.get(), nullptr, nullptr});
        // Registers an output family by hand. Its discovery returns one device on loopback without
        // searching the network, and the port is the one the fake reports, since it was configured
        // with 0. The lambda copies the port because it outlives this constructor.
        outputs::Family family;
        family.key = "chromecast";
        auto port = fake->port();
        family.discover = [port](double) {
            return outputs::Devices{std::make_shared<outputs::cast::CastOutput>(
                "bench", "Bench", "127.0.0.1", "", port)};
        };
        std::vector<outputs::Family> families;
        families.push_back(std::move(family));
        api->attach_outputs(std::make_shared<outputs::Outputs>(std::move(families)));
    }
    // Stops serving first, then drops the interface, while the library and the fake still exist.
    // The remaining members go in reverse order of declaration.
    ~Setup() {
        media->stop();
        api.reset();
    }

    // The monotonic time of the fake's latest request for a track, after `count` earlier ones.
    std::optional<double> request_at(std::size_t count) {
        // Picks the log lines that start with "fetching " and reads the number after the last
        // space, so "fetching a 12.5" gives 12.5.
        std::vector<double> times;
        for (const auto& line : fake->log())
            if (line.rfind("fetching ", 0) == 0)
                times.push_back(std::stod(line.substr(line.rfind(' ') + 1)));
        // With `count` 1 and one logged request, that request belongs to the earlier play, so
        // there is nothing new yet.
        if (times.size() <= count) return std::nullopt;
        return times.back();
    }
};

void BM_CastPlay(benchmark::State& state) {
    // Built anew each time the function runs, so a repetition has a fresh fake with an empty log,
    // and `plays` rightly starts at 0.
    Setup s;
    // Discovery comes before the play, which names its device by the id "cast:bench", and the
    // check stops the run early if it didn't yield exactly one.
    if (s.api->call("outputs_discover", Json::array())["devices"].size() != 1) {
        state.SkipWithError("the device was not listed");
        return;
    }
    std::size_t plays = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        s.api->call("output_play", Json::array({"cast:bench", 1, 0}));
        std::optional<double> at;
        // Polls for at least 5 s in 1 ms steps. The step doesn't blur the result, because the time
        // used is the one the fake wrote in its log.
        for (int i = 0; i < 5000 && !(at = s.request_at(plays)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++plays;
        if (!at) {
            state.SkipWithError("the device never asked for the track");
            break;
        }
        // Start and request can be subtracted because steady_clock on Linux and the fake's log
        // both count monotonic time, which processes on one machine share.
        double begun = std::chrono::duration<double>(start.time_since_epoch()).count();
        state.SetIterationTime(*at - begun);
    }
}

}  // namespace

// One play per repetition, so none of the ten samples gains from an earlier play on the same
// connection.
BENCHMARK(BM_CastPlay)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
