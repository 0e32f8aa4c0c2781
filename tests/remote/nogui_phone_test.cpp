// The real program in --nogui mode on a generated library, driven as a phone would:
// pair with the code from nogui.txt, list albums, open one, play a track (ffprobe).
#include <netinet/in.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"
#include "tests/server/support.hpp"
#include "tests/support/processes.hpp"

using namespace elvoria;
using elvoria::testing::curl;
using elvoria::testing::Fetched;
using elvoria::testing::read_text;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes a stereo sine wave in blocks of a tenth of a second, so 2.0 s takes 20 blocks. The length
// is rounded up to a whole block. A failed assertion here returns from this helper only, not from
// the calling test.
void write_tagged_flac(const fs::path& path, const char* title, const char* album, double seconds) {
    fs::create_directories(path.parent_path());
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Tags are set before any audio is written, so that they go into the file's header.
    sf_set_string(f, SF_STR_TITLE, title);
    sf_set_string(f, SF_STR_ARTIST, "Generated Band");
    sf_set_string(f, SF_STR_ALBUM, album);
    // Room for 4410 frames of two samples. Dividing i by 2 gives both channels of a frame the same
    // value.
    std::vector<short> block(2 * 4410);
    for (long frame = 0; frame < static_cast<long>(seconds * 44100); frame += 4410) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<short>(
                8000 * std::sin(0.05 * static_cast<double>(frame + static_cast<long>(i / 2))));
        // sf_writef_short counts frames, not samples, so the block must hold twice 4410 values.
        sf_writef_short(f, block.data(), 4410);
    }
    sf_close(f);
}

// Owns the program under test and its private folder. The port is chosen beforehand so that it can
// go into the configuration and into each URL.
struct NoguiPhone : ::testing::Test {
    elvoria::testing::TempDir dir;
    int remote_port = elvoria::testing::free_port();
    util::Child child;

    void TearDown() override {
        // The test on the pid matters: kill() with 0 would signal the test's own process group.
        // This also stops a program left running by an assertion that ended the test early.
        if (child.pid() > 0 && child.running()) {
            ::kill(child.pid(), SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!child.poll() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            // Last resort after ten seconds, so that a stuck program does not outlive the test.
            if (!child.poll()) child.kill();
        }
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(remote_port) + path;
    }
    // Returns the six characters after the marker, or an empty string when no code is announced.
    // The marker is French, so the program must run with ELVORIA_LANG set to fr.
    static std::string code_in(const std::string& text) {
        const std::string marker = "Code de jumelage (10 minutes) : ";
        auto at = text.find(marker);
        return at == std::string::npos ? "" : text.substr(at + marker.size(), 6);
    }
    Fetched post(const std::string& path, const Json& body, const std::string& token = "") {
        std::vector<std::string> args{"-X",        "POST", "--data-binary",
                                      body.dump(), "-H",   "Content-Type: application/json"};
        // Pairing requests carry no token yet, so the header is added only when there is one.
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        return curl(url(path), args);
    }
};

TEST_F(NoguiPhone, PairsListsAlbumsAndPlaysATrack) {
    const fs::path music = dir / "music";
    write_tagged_flac(music / "First" / "01.flac", "Opening", "First Album", 2.0);
    write_tagged_flac(music / "First" / "02.flac", "Second", "First Album", 1.0);
    write_tagged_flac(music / "Other" / "01.flac", "Elsewhere", "Other Album", 1.0);
    const fs::path data = dir / "xdg" / "Elvoria";
    // Written before the program starts. Both ports are picked free, so it does not collide with
    // another instance.
    write_text(data / "config.json", Json{{"music_folders", {music.string()}},
                                          {"remote_port", remote_port},
                                          {"port", elvoria::testing::free_port()}}
                                         .dump());

    util::SpawnOptions options;
    // Moves the program's data under the temporary folder, away from the user's own library and
    // settings, and fixes the language of the messages checked below.
    options.env = {{"XDG_DATA_HOME", (dir / "xdg").string()},
                   {"ELVORIA_NO_UADE", "1"},
                   {"ELVORIA_LANG", "fr"}};
    for (auto& kv : elvoria::testing::offline_services_env()) options.env.push_back(kv);
    child = util::spawn({std::string(ELVORIA_BINARY_DIR) + "/bin/elvoria", "--nogui"}, options);

    const fs::path nogui = data / "nogui.txt";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Also ends when the program exits, so a failed start is reported at once and not after 30 s.
    while (!fs::exists(nogui) && std::chrono::steady_clock::now() < deadline && !child.poll())
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(nogui)) << "the service did not start";
    std::string text = read_text(nogui);
    EXPECT_EQ(text.rfind("Elvoria 0.13.0 sans interface (--nogui)\n", 0), 0u) << text;
    const std::string marker = "Code de jumelage (10 minutes) : ";
    auto at = text.find(marker);
    // Must stop here if the marker is missing, because the code's position is computed from at.
    ASSERT_NE(at, std::string::npos) << text;
    std::string code = text.substr(at + marker.size(), 6);
    EXPECT_EQ(text.back(), '\n');

    // The page itself is served to the phone.
    EXPECT_EQ(curl(url("/")).header("location"), "/ui/index.html");
    EXPECT_EQ(curl(url("/ui/index.html")).status, 200);

    Fetched paired = post("/remote/pair", {{"code", code}, {"name", "Test phone"}});
    ASSERT_EQ(paired.status, 200) << paired.body;
    // The token received for the code authorises the calls that follow; the code itself is not
    // sent again.
    std::string token = Json::parse(paired.body)["token"];

    // The headless launch scans the music folders by itself.
    Json status;
    deadline = std::chrono::steady_clock::now() + 60s;
    do {
        std::this_thread::sleep_for(100ms);
        // Both conditions are needed: before the scan begins nothing is being scanned either, but
        // the count is not yet 3.
        status = Json::parse(post("/remote/rpc/status", Json::array(), token).body);
    } while ((status["scan"]["scanning"] == true || status["stats"]["tracks"] != 3) &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(status["stats"]["tracks"], 3) << status.dump();

    Json albums = Json::parse(post("/remote/rpc/albums", Json::array(), token).body);
    ASSERT_EQ(albums.size(), 2u) << albums.dump();
    EXPECT_EQ(albums[0]["title"], "First Album");

    Json album = Json::parse(post("/remote/rpc/album", Json::array({albums[0]["id"]}), token).body);
    ASSERT_EQ(album["tracks"].size(), 2u) << album.dump();
    const Json& first = album["tracks"][0];
    EXPECT_EQ(first["title"], "Opening");
    // The phone gets a URL to play, not the location of the file on the PC.
    EXPECT_FALSE(first.contains("path"));
    std::string track_url = first["url"];
    ASSERT_EQ(track_url.rfind("/m/", 0), 0u) << track_url;

    util::RunOptions run;
    run.timeout = 30s;
    // ffprobe is given no Authorization header, so the track URL must be enough by itself, as it
    // has to be for a plain media player.
    auto probe = util::run({"ffprobe", "-v", "error", "-show_entries",
                            "format=duration:stream=codec_name", "-of", "json", url(track_url)},
                           run);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    Json info = Json::parse(probe.out);
    EXPECT_EQ(info["streams"][0]["codec_name"], "flac");
    // The first track was written with 2.0 s of sound, so this also shows that the whole file is
    // served.
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.05);

    // A PC-only method is refused in the body, with status 200.
    Fetched pc_only = post("/remote/rpc/add_folder", Json::array({"/"}), token);
    EXPECT_EQ(pc_only.status, 200);
    EXPECT_EQ(Json::parse(pc_only.body)["error"], "Fonction disponible seulement sur le PC");

    ::kill(child.pid(), SIGTERM);
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!child.poll() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // poll() has no value while the program runs, so this fails on a timeout as well as on a
    // non-zero exit code.
    EXPECT_EQ(child.poll(), 0) << "a termination signal ends the service cleanly";
}

// A neighbour who spends the code's five tries gains nothing from it: no fresh code
// turns up for the next guesses, nogui.txt says how the owner gets one, and the code
// the owner asks for lets the phone in.
TEST_F(NoguiPhone, SpentCodeLeavesNoneUntilTheOwnerAsks) {
    const fs::path data = dir / "xdg" / "Elvoria";
    write_text(data / "config.json",
               Json{{"remote_port", remote_port}, {"port", elvoria::testing::free_port()}}.dump());
    util::SpawnOptions options;
    options.env = {{"XDG_DATA_HOME", (dir / "xdg").string()},
                   {"ELVORIA_NO_UADE", "1"},
                   {"ELVORIA_LANG", "fr"}};
    const std::string program = std::string(ELVORIA_BINARY_DIR) + "/bin/elvoria";
    child = util::spawn({program, "--nogui"}, options);
    const fs::path nogui = data / "nogui.txt";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(nogui) && std::chrono::steady_clock::now() < deadline && !child.poll())
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(nogui)) << "the service did not start";
    struct stat st {};
    ASSERT_EQ(::stat(nogui.c_str(), &st), 0);
    // Readable and writable by the owner only, since the file contains the pairing code.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string first = code_in(read_text(nogui));
    ASSERT_EQ(first.size(), 6u);
    // Always a well-formed code different from the real one, even if that happens to be 000000.
    const std::string wrong = first == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(post("/remote/pair", {{"code", wrong}, {"name", "Neighbour"}}).status, 403);
    // The right code is refused too: the five wrong tries have used it up.
    EXPECT_EQ(post("/remote/pair", {{"code", first}, {"name", "Late"}}).status, 403);

    // A fresh code used to follow ten seconds after a spent one.
    const std::string none = "Aucun code de jumelage valide : pour en obtenir un, lancez elvoria --pair";
    // The file is rewritten by the running program, so the notice is awaited, not expected at
    // once.
    ASSERT_TRUE(elvoria::testing::wait_for(
        [&] { return read_text(nogui).find(none) != std::string::npos; }, 10s))
        << read_text(nogui);
    // Longer than those ten seconds, so a replacement code would have appeared by the checks
    // below.
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(code_in(read_text(nogui)), "") << read_text(nogui);
    EXPECT_NE(read_text(nogui).find(none), std::string::npos);
    for (const std::string& guess : {first, wrong})
        EXPECT_EQ(post("/remote/pair", {{"code", guess}, {"name", "Neighbour"}}).status, 403);

    util::RunOptions run;
    run.timeout = 30s;
    // The same environment is needed for the second process to use the same data folder and answer
    // in French.
    run.env = options.env;
    auto asked = util::run({program, "--pair"}, run);
    ASSERT_EQ(asked.exit_code, 0) << asked.err;
    const std::string fresh = code_in(asked.out);
    ASSERT_EQ(fresh.size(), 6u) << asked.out;
    // No waiting here: by the time --pair returns, the file must already show the code it printed.
    EXPECT_EQ(code_in(read_text(nogui)), fresh);
    // Checked again because the file has been written anew since the first check, and its
    // permissions must not have widened.
    ASSERT_EQ(::stat(nogui.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The earlier refusals must not count against the new code, although these requests come from
    // the same address.
    Fetched paired = post("/remote/pair", {{"code", fresh}, {"name", "Owner"}});
    EXPECT_EQ(paired.status, 200) << paired.body;
}

}  // namespace
