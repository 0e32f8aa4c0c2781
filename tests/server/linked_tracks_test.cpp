// Indexed tracks whose names were swapped for links: served only when the file they
// lead to lies within the music folders.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>

#include "elvoria/util/fs.hpp"
#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
namespace fs = std::filesystem;

namespace {

// Counts what it is asked to convert; every conversion is one finished file of ours.
class CountingRenderer final : public server::RendererService {
  public:
    explicit CountingRenderer(fs::path converted) : converted_(std::move(converted)) {}
    // Each entry point counts before it answers, so a count of zero proves that no converter was
    // handed a track.
    fs::path compat(const Json&) override {
        ++calls;
        return converted_;
    }
    // The path alternative stands for a conversion that is already finished; this renderer never
    // returns a live source.
    std::variant<fs::path, std::shared_ptr<server::AudioSource>> source(const Json&) override {
        ++calls;
        return converted_;
    }
    void warm(const Json&, bool) override { ++calls; }
    // Atomic because the server's threads count while the test's thread reads.
    std::atomic<int> calls{0};

  private:
    fs::path converted_;
};

// Mono at 44100 Hz with 16 bits, so 44100 frames are one second. Missing parent folders are made
// first, which lets a test name any path.
void write_wav(const fs::path& path, long frames) {
    fs::create_directories(path.parent_path());
    write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, frames,
                [](long f, int c) { return tone(f, c); });
}

// A music folder, a place outside it, and a server confined to the folder as
// configured (which may itself be a link).
struct Folders {
    // Members are built in the order they are declared, not in the order of this list: the
    // renderer needs the directory, and the server needs the renderer. The folder callback holds
    // the address of this object, so it must stay where it was built.
    Folders()
        : renderer(std::make_shared<CountingRenderer>(dir / "render" / "done.mp3")),
          served({}, renderer, [this] { return std::vector<fs::path>{configured}; }) {
        // The finished file lies outside the music folder on purpose. Only the track's own name is
        // held to the folders, not what the renderer returns.
        write_text(dir / "render" / "done.mp3", bytes_pattern(3000));
    }
    // Declared first and so destroyed last, after the server that reads files from it.
    TempDir dir;
    fs::path configured = dir / "music";
    std::shared_ptr<CountingRenderer> renderer;
    Served served;
};

struct Swap {
    const char* name;
    // Makes the track's name (under the music folder) a link; returns where it leads.
    std::function<void(const fs::path& music, const fs::path& outside, const fs::path& track)> make;
};

const Swap OUTSIDE[] = {
    {"absolute link to a file outside",
     [](const fs::path&, const fs::path& outside, const fs::path& track) {
         fs::create_symlink(outside / "secret.wav", track);
     }},
    {"relative link climbing out",
     [](const fs::path&, const fs::path&, const fs::path& track) {
         // A relative link is resolved from the folder that holds it. From music/album two steps
         // up reach the temporary directory, so the track must lie exactly one folder deep.
         fs::create_symlink("../../outside/secret.wav", track);
     }},
    {"link to a link outside",
     [](const fs::path& music, const fs::path& outside, const fs::path& track) {
         // The first hop still lies within the music folder, so following a single link would not
         // show where the track ends.
         fs::create_symlink(outside / "secret.wav", music / "relay.wav");
         fs::create_symlink(music / "relay.wav", track);
     }},
    {"link into a sibling whose name extends the folder's",
     [](const fs::path& music, const fs::path&, const fs::path& track) {
         // The text ".../music-other" begins with ".../music", so comparing the paths as plain
         // strings would accept it. The comparison has to go by whole path components.
         write_wav(music.string() + "-other/secret.wav", 44100);
         fs::create_symlink(music.string() + "-other/secret.wav", track);
     }},
    {"folder on the way swapped for a link outside",
     [](const fs::path&, const fs::path& outside, const fs::path& track) {
         // Here the last name is an ordinary file and only its folder is a link. The outside file
         // takes the track's name, so that the indexed path still leads to a file.
         fs::remove_all(track.parent_path());
         fs::create_directory_symlink(outside, track.parent_path());
         fs::rename(outside / "secret.wav", outside / track.filename());
     }},
};

}  // namespace

TEST(LinkedTracks, TrackSwappedForALinkOutsideTheFoldersIsNotServed) {
    for (const auto& swap : OUTSIDE) {
        SCOPED_TRACE(swap.name);
        // Every swap gets a fresh directory and server, so no link or count carries over to the
        // next one.
        Folders lib;
        const fs::path music = lib.dir / "music";
        const fs::path outside = lib.dir / "outside";
        write_wav(outside / "secret.wav", 44100);
        const fs::path track = music / "album" / "song.wav";
        write_wav(track, 4410);
        // Three rows share one path to reach three ways of serving: the file as it is, the
        // renderer for a module, and the compatible copy for 24 bits.
        lib.served.add(1, Json{{"path", track.string()}, {"kind", "audio"}});
        lib.served.add(2, Json{{"path", track.string()}, {"kind", "module"}});
        lib.served.add(3, Json{{"path", track.string()}, {"kind", "audio"}, {"bits", 24}});
        // Served while it is the file the scan found.
        ASSERT_EQ(curl(lib.served.m("track/1.wav")).status, 200);

        // A link cannot be created over an existing name. The rows are not touched, so the server
        // still holds the path it was given before the swap.
        fs::remove(track);
        swap.make(music, outside, track);
        for (const char* route :
             {"track/1.wav", "pcm/1/0.wav", "track/2.mp3", "pcm/2/0.wav", "compat/3.flac"}) {
            SCOPED_TRACE(route);
            auto got = curl(lib.served.m(route));
            EXPECT_EQ(got.status, 404);
            EXPECT_TRUE(got.body.empty());
        }
        EXPECT_EQ(lib.renderer->calls, 0) << "a converter was handed the file outside";
        // Preparing ahead goes through no route, so it is called directly and needs the same
        // check. Row 1 is left out because a plain audio track needs no conversion.
        lib.served.media->warm(lib.served.tracks[2], true);
        lib.served.media->warm(lib.served.tracks[3], true);
        EXPECT_EQ(lib.renderer->calls, 0) << "a conversion was prepared from the file outside";
    }
}

// A connection keeps the file it served for the next range: a swap in between is seen.
TEST(LinkedTracks, ConnectionThatKeptTheFileSeesTheSwap) {
    Folders lib;
    write_wav(lib.dir / "outside" / "secret.wav", 44100);
    const fs::path track = lib.dir / "music" / "song.wav";
    write_wav(track, 4410);
    lib.served.add(1, Json{{"path", track.string()}, {"kind", "audio"}});
    const std::string target = "/m/" + lib.served.media->token() + "/track/1.wav";
    const std::string ask =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-99\r\n\r\n";
    // All three requests use this one socket, since a new connection would have no file kept from
    // before.
    int fd = connect_loopback(lib.served.port());
    InStep step{fd, {}};
    send_text(fd, ask);
    EXPECT_EQ(step.next(false).status, 206);
    send_text(fd, ask);
    EXPECT_EQ(step.next(false).status, 206);
    // An open descriptor would still read the removed file, so the 404 below shows that the name
    // is looked at again for each request.
    fs::remove(track);
    fs::create_symlink(lib.dir / "outside" / "secret.wav", track);
    send_text(fd, ask);
    EXPECT_EQ(step.next(false).status, 404);
    ::close(fd);
}

TEST(LinkedTracks, LinksThatStayWithinTheFoldersStillServe) {
    struct Case {
        const char* name;
        bool folder_is_link;
        bool track_is_link;
    };
    const Case cases[] = {
        {"link to another file of the folder", false, true},
        {"music folder that is itself a link", true, false},
        {"link within a music folder that is a link", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders lib;
        // The files are written to the real folder, while the server and the rows know only the
        // name "music". With a linked folder the track resolves to a path under "nas", so the
        // configured folder must be resolved too before the two are compared.
        fs::path real = lib.dir / (c.folder_is_link ? "nas" : "music");
        if (c.folder_is_link) {
            fs::create_directories(real);
            fs::create_directory_symlink(real, lib.dir / "music");
        }
        const fs::path music = lib.dir / "music";
        write_wav(real / "other" / "kept.wav", 4410);
        const fs::path track =
            c.track_is_link ? music / "album" / "song.wav" : music / "other" / "kept.wav";
        if (c.track_is_link) {
            fs::create_directories(track.parent_path());
            fs::create_symlink("../other/kept.wav", track);
        }
        lib.served.add(1, Json{{"path", track.string()}, {"kind", "audio"}});
        lib.served.add(2, Json{{"path", track.string()}, {"kind", "module"}});
        const auto original = util::read_file(real / "other" / "kept.wav");
        auto whole = curl(lib.served.m("track/1.wav"));
        EXPECT_EQ(whole.status, 200);
        // The fallback makes a file that could not be read fail the comparison, where an empty
        // text might match an empty answer.
        EXPECT_EQ(whole.body, original.value_or("?"));
        EXPECT_EQ(curl(lib.served.m("pcm/1/0.wav")).status, 200);
        EXPECT_EQ(curl(lib.served.m("track/2.mp3")).status, 200);
        // Only the module goes to the renderer; both audio routes read the file themselves.
        EXPECT_EQ(lib.renderer->calls, 1);
    }
}

// Files opened from outside the library were chosen by the user, wherever they are.
TEST(LinkedTracks, TemporaryTracksOutsideTheFoldersStillServe) {
    Folders lib;
    const fs::path chosen = lib.dir / "downloads" / "picked.wav";
    write_wav(chosen, 4410);
    fs::create_symlink(chosen, lib.dir / "downloads" / "link.wav");
    // Negative ids mark these temporary tracks. The second one is even a link, which an indexed
    // row outside the folders would not get away with.
    lib.served.add(-1, Json{{"path", chosen.string()}, {"kind", "audio"}});
    lib.served.add(
        -2, Json{{"path", (lib.dir / "downloads" / "link.wav").string()}, {"kind", "audio"}});
    for (const char* route : {"track/-1.wav", "pcm/-1/0.wav", "track/-2.wav", "pcm/-2/0.wav"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(curl(lib.served.m(route)).status, 200);
    }
}

// Rows of a folder since taken out of the settings stay playable until the rescan; a
// name with no link along it is the file that was indexed.
TEST(LinkedTracks, IndexedFilesOutsideTheFoldersWithNoLinkStillServe) {
    Folders lib;
    const fs::path old = lib.dir / "taken-out" / "kept.wav";
    write_wav(old, 4410);
    // The id is positive, so the folder rule applies in full; what lets this file through is that
    // no part of its name is a link.
    lib.served.add(1, Json{{"path", old.string()}, {"kind", "audio"}});
    for (const char* route : {"track/1.wav", "pcm/1/0.wav"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(curl(lib.served.m(route)).status, 200);
    }
}
