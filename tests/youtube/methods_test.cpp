// youtube_open and youtube_set_output through the interface API, and what turning the
// elite mode off and shutting down do to the stream.
#include <gtest/gtest.h>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "tests/server/support.hpp"
#include "tests/youtube/fakes.hpp"

using namespace elvoria;
using namespace elvoria::testing;

namespace {

// Drives the elite and YouTube methods by name through api.call, then checks what reached the
// controller, the fake shell and the fake speakers. The controller is built but not attached, so a
// test that needs it calls attach_youtube(yt) first, and elite mode has to be turned on as well
// before a window opens. served, speakers and shell come before yt because its initializer uses
// all three.
struct Methods : ::testing::Test {
    TempDir data;
    Config config{data / "config.json"};
    api::Api api{config, data / "debug.log"};
    Served served;
    FakeShell shell;
    FakeSpeakers speakers;
    std::shared_ptr<youtube::YouTube> yt =
        std::make_shared<youtube::YouTube>(*served.media, speakers.links(), &shell);
    Json call(const std::string& m, Json args = Json::array()) { return api.call(m, args); }
};

}  // namespace

TEST_F(Methods, OpeningNeedsTheEliteModeAndAController) {
    EXPECT_EQ(call("youtube_open", {"RINCON_A"}),
              (Json{{"error", "Le mode elite n'est pas activé."}}));
    call("set_elite", {true});
    EXPECT_EQ(call("youtube_open", {"RINCON_A"}),
              (Json{{"error", "YouTube n'est pas disponible."}}));
    EXPECT_EQ(call("youtube_set_output", {"RINCON_A"}), Json::object()) << "no controller: nothing";
    api.attach_youtube(yt);
    // An attached controller does not replace the mode check. The empty shell.made below covers
    // all the refused calls so far: none of them got as far as making a window.
    call("set_elite", {false});
    EXPECT_TRUE(call("youtube_open", {"RINCON_A"}).contains("error"));
    EXPECT_TRUE(shell.made.empty());
    call("set_elite", {true});
    EXPECT_EQ(call("youtube_open", {"RINCON_A"}), Json::object());
    ASSERT_EQ(shell.made.size(), 1u);
    EXPECT_EQ(yt->uid(), "RINCON_A");
}

TEST_F(Methods, AUidThatIsNotTextMeansThePc) {
    api.attach_youtube(yt);
    call("set_elite", {true});
    struct Case {
        Json args;
        std::string uid;
    };
    // Text cases alternate with the others so that each expected empty uid has to replace a real
    // one: after RINCON_B, the 42 must bring it back to "".
    const std::vector<Case> cases = {
        {Json::array({"RINCON_B"}), "RINCON_B"}, {Json::array({42}), ""},
        {Json::array({"RINCON_C"}), "RINCON_C"}, {Json::array({nullptr}), ""},
        {Json::array({"RINCON_C"}), "RINCON_C"}, {Json::array(), ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(call("youtube_open", c.args), Json::object());
        EXPECT_EQ(yt->uid(), c.uid) << c.args.dump();
        EXPECT_EQ(call("youtube_set_output", c.args), Json::object());
        EXPECT_EQ(yt->uid(), c.uid) << c.args.dump();
    }
}

TEST_F(Methods, TurningEliteOffAndShuttingDownStopTheSpeaker) {
    api.attach_youtube(yt);
    call("set_elite", {true});
    call("youtube_open", {"RINCON_A"});
    youtube::YouTubeBridge bridge(*yt);
    bridge.call("started", Json::array({"t"}));
    EXPECT_TRUE(yt->live()->running());
    call("set_elite", {false});
    EXPECT_FALSE(yt->live()->running());
    EXPECT_EQ(speakers.wait_for(2).back(), "stop RINCON_A");

    // The controller still accepts a start from the page with the mode off, which gives shutdown a
    // running stream to stop.
    bridge.call("started", Json::array({"t"}));
    speakers.wait_for(3);
    api.shutdown();
    EXPECT_FALSE(yt->live()->running());
    // now() does not wait, so the stop must already be recorded when shutdown returns. The four
    // entries are two starts, each followed by its stop.
    auto sent = speakers.now();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back(), "stop RINCON_A");
}
