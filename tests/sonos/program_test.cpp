// The real program without a window, in the program's namespace, driven by a paired
// phone's calls: it finds the household, a room downloads the queue from it, and ending
// the program stops the room that still plays its queue.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "tests/sonos/household.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using namespace std::chrono_literals;
using elvoria::testing::Household;
using elvoria::testing::TempDir;
using elvoria::testing::wait_for;
namespace fs = std::filesystem;

namespace {

// A second of 8 kHz mono silence as a plain WAV file.
void write_wav(const fs::path& p) {
    // One second at two bytes per sample is 16000 bytes of sound. With the 44-byte header the file
    // is 16044 bytes, the size the download check below relies on.
    const std::uint32_t rate = 8000, bytes = rate * 2;
    std::string h = "RIFF";
    // WAV fields are little-endian, so bytes are shifted out lowest first whatever the host's own
    // order.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += char((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        h += char(v & 0xff);
        h += char(v >> 8);
    };
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    u32(36 + bytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    h += "data";
    u32(bytes);
    std::ofstream(p, std::ios::binary) << h << std::string(bytes, '\0');
}

// `token` stays empty until pairing has succeeded. The HTTP status is not looked at, and a body
// that is not JSON makes the parse throw.
struct Phone {
    std::string base, token;
    Json call(const std::string& method, const Json& args) {
        sonos::Limits l;
        l.total = 20s;
        l.max_bytes = 16u << 20;
        std::string body = args.dump();
        auto r = sonos::http_request(
            base + "/remote/rpc/" + method, "elvoria", l,
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, &body);
        return Json::parse(r.body);
    }
};

TEST(Program, PlaysOnTheHouseholdAndStopsItsQueueWhenItEnds) {
    if (!elvoria::testing::can_make_namespaces())
        GTEST_SKIP() << "needs root for network namespaces";
    Household house(std::vector<elvoria::testing::FakeRoom>{{"RINCON_A1400", "Kitchen"}});
    TempDir base;
    fs::create_directories(base / "music");
    write_wav(base / "music" / "a.wav");
    write_wav(base / "music" / "b.wav");
    int port = elvoria::testing::free_port(), remote_port = elvoria::testing::free_port();
    fs::create_directories(base / "Elvoria");
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the program starts.
    std::ofstream(base / "Elvoria" / "config.json") << Json{
        {"port", port},
        {"remote_port", remote_port},
        {"music_folders", {(base / "music").string()}}}.dump();

    util::SpawnOptions o;
    // The data directory is redirected into the temporary one, where the program finds the config
    // written above.
    o.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}};
    // `ip netns exec` replaces itself with the program, so the child's pid is the program's own
    // and the signal sent at the end reaches it.
    util::Child program = util::spawn(
        {"ip", "netns", "exec", house.program_namespace(), elvoria::testing::PROGRAM, "--nogui"},
        o);
    fs::path nogui = base / "Elvoria" / "nogui.txt";
    // The file can exist before its text is written, so the wait also asks for a non-zero size.
    ASSERT_TRUE(wait_for([&] { return fs::exists(nogui) && fs::file_size(nogui) > 0; }, 30s));
    std::smatch m;
    std::string text = elvoria::testing::read_text(nogui);
    // The first six digits after a colon and a space are the pairing code sent below.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(": (\\d{6})"))) << text;

    Phone phone{"http://127.0.0.1:" + std::to_string(remote_port), ""};
    {
        sonos::Limits l;
        std::string body = Json{{"code", m[1].str()}, {"name", "Test phone"}}.dump();
        auto r = sonos::http_request(phone.base + "/remote/pair", "elvoria", l,
                                     {{"Content-Type", "application/json"}}, &body);
        phone.token = Json::parse(r.body).value("token", "");
        ASSERT_FALSE(phone.token.empty()) << r.body;
    }
    Json tracks;
    // The two files may not be in the library yet, so the call is repeated until both appear. The
    // answer is accepted either as a bare array or as an object holding `tracks`.
    ASSERT_TRUE(wait_for(
        [&] {
            tracks = phone.call("tracks", Json::array());
            if (tracks.is_object() && tracks.contains("tracks")) tracks = tracks["tracks"];
            return tracks.is_array() && tracks.size() == 2;
        },
        30s))
        << tracks.dump();

    Json zones = phone.call("sonos_discover", Json::array());
    ASSERT_EQ(zones["zones"].size(), 1u) << zones.dump();
    Json ids = {tracks[0]["id"], tracks[1]["id"]};
    // The only room is not muted, so the list of unmuted rooms is empty.
    EXPECT_EQ(phone.call("sonos_play", {"RINCON_A1400", ids, 0}),
              Json({{"unmuted", Json::array()}}));
    Json media;
    ASSERT_TRUE(wait_for(
        [&] {
            Json all = house.get();
            // Only a transfer of 16044 bytes counts, which means the room received one whole file,
            // header included.
            for (const auto& r : all["media"])
                if (r["bytes"] == 16044) media = r;
            return !media.is_null();
        },
        20s))
        << house.get()["media"].dump();
    // 206 is the status of a partial-content answer, so the room asked for a byte range.
    EXPECT_EQ(media["status"], 206);
    EXPECT_EQ(phone.call("sonos_state", {"RINCON_A1400"})["ours"], true);

    ::kill(program.pid(), SIGTERM);
    // The Stop is sent while the program is ending, so counting before it has exited could miss
    // it.
    ASSERT_TRUE(wait_for([&] { return !program.running(); }, 20s));
    EXPECT_EQ(house.calls("Stop").size(), 1u);
}

}  // namespace
