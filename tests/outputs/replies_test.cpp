// The speakers' replies as real devices word them (tests/outputs/replies, which also seed
// the fuzz harnesses), read by the parsers the outputs use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "elvoria/outputs/bluos/bluos.hpp"
#include "elvoria/outputs/heos/heos.hpp"
#include "elvoria/outputs/linkplay/linkplay.hpp"

using namespace elvoria;
using namespace elvoria::outputs;

namespace {

// Feeds device replies stored on disk to the HEOS, BluOS and LinkPlay parsers and compares the
// decoded fields with expected values. The tests load their text through reply(), which builds the
// path from the source directory, so the working directory does not matter, and reads in binary so
// the bytes reach the parser unchanged. A file that cannot be opened records a failure with its
// path but still yields an empty string, so a parser error may follow it. In the table-driven
// tests the file name printed with a failure tells which case broke.
std::string reply(const std::string& name) {
    auto path = std::filesystem::path(ELVORIA_SOURCE_DIR) / "tests/outputs/replies" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(HeosReplies, PlayersAndGroupsWithTheirRealIds) {
    auto players = heos::heos_players(
        heos::heos_reply(heos::heos_parse(reply("heos/get_players.json"))).payload);
    // Fatal on a wrong count, because the lines below index up to players[2] and would read past
    // the end of a shorter list.
    ASSERT_EQ(players.size(), 3u);
    // Ids stay text, minus sign included, so they compare directly with the ids in the group reply
    // below.
    EXPECT_EQ(players[0].pid, "-1428719043");
    EXPECT_EQ(players[0].name, "Séjour");
    EXPECT_EQ(players[1].name, "Cuisine & Bar");
    EXPECT_EQ(players[1].ip, "192.168.1.22");
    EXPECT_EQ(players[2].model, "Denon AVR-X2700H");

    auto groups = heos::heos_groups(
        heos::heos_reply(heos::heos_parse(reply("heos/get_groups.json"))).payload);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].gid, "-1428719043");
    // The gid equals the pid of the first member, and the members are compared in order as pairs
    // of id and name.
    EXPECT_EQ(groups[0].players, (std::vector<std::pair<std::string, std::string>>{
                                     {"-1428719043", "Séjour"}, {"318827652", "Cuisine & Bar"}}));
}

TEST(HeosReplies, MessagesOfTheOtherCommands) {
    struct Case {
        const char* file;
        // Compared as a whole map, so an extra or missing key fails just as a wrong value does.
        // Numbers stay text here: returned is "2".
        std::map<std::string, std::string> message;
    } cases[] = {
        {"heos/get_player_info.json", {{"pid", "91"}}},
        {"heos/check_account.json", {{"un", "marie@example.com"}}},
        {"heos/get_now_playing_media.json", {{"pid", "91"}}},
        {"heos/get_mute.json", {{"pid", "91"}, {"state", "off"}}},
        {"heos/get_play_mode.json", {{"pid", "91"}, {"repeat", "on_all"}, {"shuffle", "off"}}},
        {"heos/get_queue.json",
         {{"pid", "91"}, {"range", "0,9"}, {"returned", "2"}, {"count", "2"}}},
        {"heos/get_group_info.json", {{"gid", "-1428719043"}}},
        {"heos/play_stream_under_process.json",
         {{"pid", "91"}, {"url", "http://192.168.1.10:8765/m/Zt4/12.mp3"}}},
    };
    for (const auto& c : cases) {
        auto r = heos::heos_reply(heos::heos_parse(reply(c.file)));
        EXPECT_EQ(r.message, c.message) << c.file;
    }
    // The player's details come in the payload, apart from the message checked above, which holds
    // only the pid.
    EXPECT_EQ(
        heos::heos_reply(heos::heos_parse(reply("heos/get_player_info.json"))).payload["serial"],
        "BBX0001234");
    // A refused command surfaces as an exception. Types derived from std::runtime_error satisfy
    // the check too.
    for (const char* failed : {"heos/unknown_command.json", "heos/set_play_state_fail.json"})
        EXPECT_THROW(heos::heos_reply(heos::heos_parse(reply(failed))), std::runtime_error)
            << failed;
}

TEST(HeosReplies, EventsLandInTheirPlayersOrGroupsStatus) {
    std::map<std::string, heos::PlayerStatus> status;
    // These run first, while the map is empty, to show that they create no entry.
    for (const char* e :
         {"heos/event_groups_changed.json", "heos/event_now_playing_changed.json"}) {
        heos::heos_apply_event(status, heos::heos_parse(reply(e)));
        EXPECT_TRUE(status.empty()) << e;
    }
    // One map collects these events, so what an earlier one wrote must survive the later ones.
    for (const char* e : {"heos/event_progress.json", "heos/event_volume_changed.json",
                          "heos/event_state_changed.json", "heos/event_playback_error.json",
                          "heos/event_group_volume_changed.json"})
        heos::heos_apply_event(status, heos::heos_parse(reply(e)));
    // Checked before operator[] is used, since that would insert a blank entry for an absent id.
    ASSERT_EQ(status.count("91"), 1u);
    const auto& p = status["91"];
    // The fallback of -1 turns an absent value into a plain mismatch instead of an exception.
    EXPECT_DOUBLE_EQ(p.position.value_or(-1), 61.5);
    EXPECT_DOUBLE_EQ(p.duration.value_or(-1), 245);
    EXPECT_EQ(p.volume, 42);
    EXPECT_EQ(p.state, "pause");
    EXPECT_EQ(p.error, "Could Not Download");
    EXPECT_FALSE(p.group_volume);
    // A group's level arrives under its id, and is not any player's own.
    ASSERT_EQ(status.count("-1428719043"), 1u);
    EXPECT_EQ(status["-1428719043"].group_volume, 35);
    EXPECT_FALSE(status["-1428719043"].volume);
}

TEST(BluosReplies, SyncStatusOfEachRole) {
    struct Case {
        const char* file;
        // nullopt marks a document that must yield no identity, such as a playback status given to
        // the sync parser.
        std::optional<std::pair<std::string, std::string>> identity;  // name, model
    } cases[] = {
        {"bluos/sync_alone.xml", std::pair<std::string, std::string>{"Salon", "Bluesound NODE"}},
        {"bluos/sync_master.xml",
         std::pair<std::string, std::string>{"Terrasse", "Bluesound POWERNODE 2i"}},
        {"bluos/sync_secondary.xml", std::nullopt},
        {"bluos/add_slave.xml", std::nullopt},
        {"bluos/status_playing.xml", std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = bluos::parse_sync_status(reply(c.file));
        // Once both sides agree on presence, c.identity can be dereferenced whenever id is set.
        // Being fatal, it also ends the loop at the first disagreement.
        ASSERT_EQ(id.has_value(), c.identity.has_value()) << c.file;
        if (id) {
            EXPECT_EQ(id->name, c.identity->first) << c.file;
            EXPECT_EQ(id->model, c.identity->second) << c.file;
        }
    }
}

TEST(BluosReplies, StatusOfPlayingStreamingAndStoppedPlayers) {
    struct Case {
        const char* file;
        std::string etag, state;
        double secs, totlen;
        // Zero is a real level, as in the radio case, and must stay distinct from nullopt, where
        // no volume is given.
        std::optional<int> volume;
    } cases[] = {
        {"bluos/status_playing.xml", "87599d44fec52d24b67c7b71a044ebb0", "play", 32, 209, 13},
        {"bluos/status_radio.xml", "c1f0", "stream", 3600, 0, 0},
        {"bluos/status_stopped_fixed.xml", "5", "stop", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = bluos::parse_status(reply(c.file));
        EXPECT_EQ(s.etag, c.etag) << c.file;
        EXPECT_EQ(s.state, c.state) << c.file;
        EXPECT_DOUBLE_EQ(s.secs, c.secs) << c.file;
        EXPECT_DOUBLE_EQ(s.totlen, c.totlen) << c.file;
        EXPECT_EQ(s.volume, c.volume) << c.file;
    }
}

TEST(LinkPlayReplies, PlayerStatusOfEachState) {
    struct Case {
        const char* file;
        std::string status;
        // In seconds with the fraction kept, as 89.872 shows.
        double position, duration;
        std::optional<int> volume;
    } cases[] = {
        {"linkplay/player_status_playing.json", "play", 89.872, 219.806, 16},
        {"linkplay/player_status_ex_loading.json", "load", 0, 0, 33},
        {"linkplay/player_status_stopped_fixed.json", "stop", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = linkplay::parse_player_status(reply(c.file));
        EXPECT_EQ(s.status, c.status) << c.file;
        EXPECT_DOUBLE_EQ(s.position, c.position) << c.file;
        EXPECT_DOUBLE_EQ(s.duration, c.duration) << c.file;
        EXPECT_EQ(s.volume, c.volume) << c.file;
    }
}

TEST(LinkPlayReplies, ProbeAnswersNameTheDevice) {
    struct Case {
        const char* file;
        std::string id, name, model;
    } cases[] = {
        {"linkplay/status_ex_wiim_pro.json", "linkplay:FF98F09C9B42DE8F71F28A2C", "Salon WiiM",
         "WiiM_Pro_with_gc4a"},
        {"linkplay/status_ex_up2stream.json", "linkplay:FF31F09EB1C2274A8FB72CBC", "Atelier",
         "UP2STREAM_AMP_V4"},
    };
    // The expected ids and names differ from these values, so the checks pass only if the output
    // takes them from the probe reply.
    dlna::RendererInfo info;
    info.udn = "uuid:renderer";
    info.name = "Renderer";
    info.host = "192.168.1.41";
    for (const auto& c : cases) {
        linkplay::LinkPlayOutput d(info, Json::parse(reply(c.file)));
        EXPECT_EQ(d.id, c.id) << c.file;
        EXPECT_EQ(d.name(), c.name) << c.file;
        EXPECT_EQ(d.describe()["model"], c.model) << c.file;
    }
}
