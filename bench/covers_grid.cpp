// bench-links: elvoria_covers
// The album grid's first screen of covers over 5,000 albums with embedded pictures,
// through the media server as the page asks for them (six at a time): cold (no
// thumbnails yet) and warm (a new run, thumbnails on disk). The warm run is made with
// the music folder moved away, so every cover it serves read nothing from it.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>
#include <turbojpeg.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "elvoria/covers/cover_service.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/util/http_client.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int ALBUMS = 5000;
constexpr int SCREEN = 48;  // covers of the first screen of a 1280 x 800 grid, with margin

// A 1000 x 1000 JPEG of wrapping gradients. The seed shifts red by 7 and green by 13 per step:
// seed 2 starts them at 14 and 26. Blue is the same for all seeds.
std::string picture(int seed) {
    const int side = 1000;
    std::vector<unsigned char> px(static_cast<size_t>(side) * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Three bytes per pixel, row by row: x 2, y 1 starts at byte 3006.
            auto* p = &px[(static_cast<size_t>(y) * side + x) * 3];
            p[0] = static_cast<unsigned char>((x + seed * 7) % 256);
            p[1] = static_cast<unsigned char>((y + seed * 13) % 256);
            p[2] = static_cast<unsigned char>((x ^ y) % 256);
        }
    tjhandle tj = tjInitCompress();
    // A null buffer makes TurboJPEG allocate the output, so it is copied into the string and then
    // released with tjFree.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, px.data(), side, 0, side, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
    std::string out(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// Set-up runs in strict order: template file, tagged copies, scan, then the list of ids. The scan
// reads what the tagging wrote, and the ids come from what the scan stored.
struct World {
    World() {
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        music = root / "music";
        fs::create_directories(music);
        // One short FLAC, tagged and given its own picture per album.
        fs::path tmpl = root / "t.flac";
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(tmpl.c_str(), SFM_WRITE, &info);
        // 4,410 samples at 44100 Hz, a tenth of a second. sf_close completes the file, so it has
        // to come before the copies.
        std::vector<short> silence(4410, 0);
        sf_write_short(f, silence.data(), static_cast<sf_count_t>(silence.size()));
        sf_close(f);
        std::vector<std::string> pictures;
        // Sixteen pictures are encoded once and shared, which spares 5,000 encodings. Album 17
        // gets picture 1.
        for (int i = 0; i < 16; ++i) pictures.push_back(picture(i));
        for (int i = 0; i < ALBUMS; ++i) {
            fs::path dir = music / ("album" + std::to_string(i));
            fs::create_directories(dir);
            fs::path file = dir / "01.flac";
            fs::copy_file(tmpl, file);
            TagLib::FLAC::File flac(file.c_str());
            // `true` creates the comment block if the file has none, so the pointer can be used
            // without a check.
            auto* tag = flac.xiphComment(true);
            tag->addField("TITLE", "Track");
            // 5,000 albums over 500 names, so an artist has ten.
            tag->addField("ARTIST", "Artist " + std::to_string(i % 500));
            tag->addField("ALBUM", "Album " + std::to_string(i));
            // The file takes ownership in addPicture, which is why there is no delete here.
            auto* pic = new TagLib::FLAC::Picture;
            const auto& bytes = pictures[i % pictures.size()];
            pic->setData(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
            pic->setMimeType("image/jpeg");
            pic->setType(TagLib::FLAC::Picture::FrontCover);
            flac.addPicture(pic);
            flac.save();
        }
        library::FormatHooks hooks;
        // Accepts .flac files as audio; the empty result for anything else tells the scan that the
        // file has no kind.
        hooks.kind_of = [](const fs::path& p) -> std::optional<std::string> {
            if (p.extension() == ".flac") return "audio";
            return std::nullopt;
        };
        hooks.codec_of = [](const fs::path&, const std::string&) { return std::string("FLAC"); };
        lib = std::make_unique<library::Library>(root / "library.db", hooks);
        lib->start_scan(music);
        // The scan runs in the background. The album list below is read after it, so the wait
        // can't be dropped.
        lib->wait_scan(600s);
        for (const auto& a : lib->albums("title", SCREEN))
            screen.push_back(a["id"].get<std::int64_t>());
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root, music;
    std::unique_ptr<library::Library> lib;
    // Fixed at set-up, so the cold and warm runs ask for the same covers in the same order.
    std::vector<std::int64_t> screen;
};

World& world() {
    static World w;
    return w;
}

// Six connections at a time, as a browser does; returns the covers that came back.
int fetch_screen(server::MediaServer& media, const std::vector<std::int64_t>& ids) {
    // Hands out indexes: each worker takes the next one until they run past the end, so no cover
    // is fetched twice. With 48 ids and six workers the counter ends at 54.
    std::atomic<size_t> next{0};
    std::atomic<int> served{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 6; ++t)
        pool.emplace_back([&] {
            util::HttpOptions o;
            for (size_t i; (i = next++) < ids.size();) {
                try {
                    // An empty body or an exception leaves the cover uncounted and the worker goes
                    // on, so a failure shows as a gap between the two counters and not as a crash.
                    if (!util::http_get(media.cover_url(ids[i]), o).empty()) ++served;
                } catch (const std::exception&) {
                }
            }
        });
    for (auto& t : pool) t.join();
    return served;
}

// Everything but fetch_screen happens with the timer paused: clearing the cache, filling it for
// the warm case, and starting and stopping the servers.
void run_screen(benchmark::State& state, bool warm) {
    auto& w = world();
    fs::path cache = w.root / "covers";
    int served = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!warm) fs::remove_all(cache);
        if (warm) {
            // Thumbnails first, then the folder goes away for the timed run.
            fs::remove_all(cache);
            {
                // A separate service and server fill the cache and are destroyed before the timed
                // ones exist, so what the warm run gains comes from the files on disk and not from
                // this pair's memory.
                auto c =
                    std::make_shared<covers::CoverService>(*w.lib, cache, [] { return false; });
                server::MediaServer m([&](std::int64_t id) { return w.lib->track(id); }, 0, c);
                m.start();
                fetch_screen(m, w.screen);
                m.stop();
            }
            fs::rename(w.music, w.root / "music.away");
        }
        auto c = std::make_shared<covers::CoverService>(*w.lib, cache, [] { return false; });
        server::MediaServer media([&](std::int64_t id) { return w.lib->track(id); }, 0, c);
        media.start();
        // The server is already listening here, so start-up isn't counted.
        state.ResumeTiming();
        served = fetch_screen(media, w.screen);
        state.PauseTiming();
        media.stop();
        // The folder must come back before the next iteration, which needs the music again to make
        // its thumbnails.
        if (warm) fs::rename(w.root / "music.away", w.music);
        // Restarts the timer so that the PauseTiming at the top of the next iteration finds it
        // running.
        state.ResumeTiming();
    }
    // From the last iteration. If it is below covers_asked, some covers failed and the time covers
    // less work.
    state.counters["covers_served"] = served;
    state.counters["covers_asked"] = static_cast<double>(w.screen.size());
}

void BM_FirstScreenCold(benchmark::State& state) {
    run_screen(state, false);
}
void BM_FirstScreenWarm(benchmark::State& state) {
    run_screen(state, true);
}

}  // namespace

// Real time, because the fetching and serving happen on other threads, which the main thread's CPU
// time would miss.
BENCHMARK(BM_FirstScreenCold)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstScreenWarm)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
