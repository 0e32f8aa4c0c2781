// The YouTube controller and its bridge on a recording shell and recording speakers:
// the window, the stream generations handed to the speaker, and what the page may send.
#include <gtest/gtest.h>

#include <future>

#include "elvoria/core/i18n.hpp"
#include "elvoria/youtube/youtube.hpp"
#include "tests/server/support.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/youtube/fakes.hpp"
#include "tests/youtube/mp3.hpp"

using namespace elvoria;
using namespace elvoria::testing;
using youtube::YouTube;
using youtube::YouTubeBridge;
using namespace std::chrono_literals;

namespace {

// Drives the YouTube object through JSON calls on its bridge and through the windows a FakeShell
// records, then compares what FakeSpeakers was told. open() chooses the output and makes the
// window, "started" begins a stream generation and sends its address to the speaker, "push" feeds
// sound into it, and "stopped", leaving the player, closing, changing output or shutdown ends it.
// Speaker messages can arrive later than the call that causes them, so tests wait for a count
// before checking the order. The last tests cover the helpers for addresses, Base64 and the page
// script.
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter for sound data: a byte from 0x80 up would be negative as a signed char
        // and spill ones over its neighbours.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        // Splits 24 bits into four groups of six, highest first: "Man" gives TWFu.
        for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
    }
    // One byte left: its 8 bits are filled up to 12, giving two characters and two signs of
    // padding, so "M" becomes TQ==.
    if (bytes.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        // Two bytes left: 16 bits are filled up to 18, giving three characters and one sign of
        // padding, so "Ma" becomes TWE=.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Compared character for character with what the controller runs in the page after an output
// change. The && makes it harmless on a page that has not defined the function.
const std::string REFRESH = "window.__kvnRefresh && window.__kvnRefresh()";

// yt is built from the media server, the speakers' links and the shell's address, so those members
// stand before it and are destroyed after it.
struct Controller : ::testing::Test {
    Served served;
    FakeShell shell;
    FakeSpeakers speakers;
    std::unique_ptr<YouTube> yt =
        std::make_unique<YouTube>(*served.media, speakers.links(), &shell);
    YouTubeBridge bridge{*yt};

    // Goes through JSON text in both directions, as a page's call does. An answer of "null"
    // compares equal to nullptr.
    Json call(const std::string& method, Json args = Json::array()) {
        return Json::parse(bridge.call_json(method, args.dump()));
    }
    // The newest window, or null before the first open(); earlier ones stay reachable through
    // shell.made.
    std::shared_ptr<FakeWindow> window() {
        return shell.made.empty() ? nullptr : shell.made.back();
    }
    // The generation is part of the path, so each new video gives the speaker an address it has
    // not played yet.
    std::string live_path(std::int64_t generation) {
        return "/live/" + served.media->token() + "/" + std::to_string(generation) + ".mp3";
    }
    std::string live_message(const std::string& uid, std::int64_t generation,
                             const std::string& title) {
        return "live " + uid + " " + std::to_string(served.media->port()) + " " +
               live_path(generation) + " " + title;
    }
};

}  // namespace

TEST_F(Controller, OpensOneWindowOnTheSiteAndBringsItBack) {
    // Both sides must share one stream object, or sound pushed by the page would not reach the
    // address given to the speaker.
    EXPECT_EQ(served.media->live(), yt->live()) << "the live route reads this stream";
    yt->open("RINCON_A");
    ASSERT_EQ(shell.made.size(), 1u);
    const auto& o = window()->options;
    EXPECT_EQ(o.title, "Elvoria — YouTube");
    EXPECT_EQ(o.url, youtube::HOME);
    EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(1200, 780));
    EXPECT_EQ(std::make_pair(o.min_width, o.min_height), std::make_pair(700, 480));
    EXPECT_EQ(o.background, "#0f0f0f");
    ASSERT_TRUE(o.bridge);
    EXPECT_EQ(o.user_script, youtube::inject_script());
    // The page's bridge is the YouTube bridge, which knows nothing of the library.
    EXPECT_EQ(Json::parse(o.bridge->call_json("output", "[]")),
              (Json{{"sonos", true}, {"target", "RINCON_A"}}));
    EXPECT_EQ(Json::parse(o.bridge->call_json("albums", "[]")), nullptr);

    yt->open("");
    // An existing window is shown and restored instead of a second one being made, while the
    // output still changes.
    EXPECT_EQ(shell.made.size(), 1u);
    EXPECT_EQ(window()->shows, 1);
    EXPECT_EQ(window()->restores, 1);
    EXPECT_EQ(call("output"), (Json{{"sonos", false}, {"target", ""}}));

    window()->broken = true;  // the window went away under us
    // Reusing the broken window fails, so a replacement is made and becomes the current one.
    yt->open("RINCON_B");
    ASSERT_EQ(shell.made.size(), 2u);
    EXPECT_EQ(yt->window(), shell.made[1]);

    shell.made[0]->close();  // an older window's close leaves the new one alone
    EXPECT_EQ(yt->window(), shell.made[1]);
    shell.made[1]->close();
    EXPECT_FALSE(yt->window());
    yt->open("");
    EXPECT_EQ(shell.made.size(), 3u);
}

TEST_F(Controller, ArgumentsNestedTooDeepReadAsNone) {
    yt->open("RINCON_A");
    // The answer to an empty argument list is the yardstick: input nested too deep has to give the
    // very same text.
    const std::string none = bridge.call_json("output", "[]");
    ASSERT_EQ(Json::parse(none), (Json{{"sonos", true}, {"target", "RINCON_A"}}));
    for (const auto& deep : elvoria::testing::deep_documents())
        EXPECT_EQ(bridge.call_json("output", deep), none) << deep.substr(0, 12);
}

TEST_F(Controller, WithoutAShellThereIsNoWindow) {
    // The null shell stands for a run without windows: opening reports an error, while full screen
    // simply answers false.
    YouTube headless(*served.media, speakers.links(), nullptr);
    EXPECT_THROW(headless.open("RINCON_A"), std::runtime_error);
    EXPECT_FALSE(headless.set_fullscreen(true));
    headless.go_back();  // nothing to do, nothing fails
}

TEST_F(Controller, EachVideoStartsTheNextGenerationOnTheChosenSpeaker) {
    yt->open("RINCON_A");
    EXPECT_EQ(call("started", {"Le titre"}), (Json{{"sonos", true}}));
    EXPECT_TRUE(yt->live()->running());
    EXPECT_EQ(yt->streaming_uid(), "RINCON_A");
    // A first video is generation 1; its address carries the server's port and token, and the
    // title comes last.
    EXPECT_EQ(speakers.wait_for(1),
              (std::vector<std::string>{live_message("RINCON_A", 1, "Le titre")}));

    // No title gives the station a name; a long one is cut to 200 characters.
    call("started", Json::array());
    // "é" takes two bytes in UTF-8, so 200 characters are 400 bytes. A cut that counted bytes
    // would give a different title.
    std::string long_title;
    for (int i = 0; i < 250; ++i) long_title += "é";
    call("started", {long_title});
    // A title that is not text is treated like a missing one.
    call("started", {42});
    auto sent = speakers.wait_for(4);
    // Exactly four messages for four starts: a video that follows another on the same speaker
    // sends no stop in between.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1], live_message("RINCON_A", 2, "YouTube"));
    std::string cut;
    for (int i = 0; i < 200; ++i) cut += "é";
    EXPECT_EQ(sent[2], live_message("RINCON_A", 3, cut));
    EXPECT_EQ(sent[3], live_message("RINCON_A", 4, "YouTube"));
    EXPECT_EQ(yt->live()->generation(), 4);

    // The video ends: the stream stops and so does the speaker.
    EXPECT_EQ(call("stopped"), Json::object());
    EXPECT_FALSE(yt->live()->running());
    EXPECT_EQ(speakers.wait_for(5).back(), "stop RINCON_A");
    EXPECT_EQ(yt->streaming_uid(), "");
    call("stopped");  // nothing streams: no second stop
    // Gives a wrongly sent second stop time to arrive before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(speakers.now().size(), 5u);
}

TEST_F(Controller, WithoutASpeakerAVideoStaysOnThePc) {
    yt->open("");
    // The answer tells the page that its sound stays local; no stream starts and no speaker hears
    // of it.
    EXPECT_EQ(call("started", {"x"}), (Json{{"sonos", false}}));
    EXPECT_FALSE(yt->live()->running());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(speakers.now().empty());
}

TEST_F(Controller, ChangingTheOutputStopsTheSpeakerThatWasFedAndTellsThePage) {
    yt->open("RINCON_A");
    // Empties the list of scripts recorded while opening, so the comparisons below see what
    // set_output() ran and nothing older.
    window()->taken_scripts();
    call("started", {"Clip"});
    speakers.wait_for(1);

    yt->set_output("RINCON_A");  // the same speaker: the stream goes on
    EXPECT_TRUE(yt->live()->running());
    // The page is told to refresh even though the choice is the same and the stream was left
    // alone.
    EXPECT_EQ(window()->taken_scripts(), std::vector<std::string>{REFRESH});

    yt->set_output("RINCON_B");  // A is stopped; the page announces again towards B
    EXPECT_FALSE(yt->live()->running());
    EXPECT_EQ(window()->taken_scripts(), std::vector<std::string>{REFRESH});
    EXPECT_EQ(call("output"), (Json{{"sonos", true}, {"target", "RINCON_B"}}));
    call("started", {"Clip"});
    auto sent = speakers.wait_for(3);
    // The order counts: live to A, stop to A, then live to B. B gets generation 2 because A's
    // stream used 1.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "stop RINCON_A");
    EXPECT_EQ(sent[2], live_message("RINCON_B", 2, "Clip"));

    yt->set_output("");  // back to the PC
    EXPECT_EQ(speakers.wait_for(4).back(), "stop RINCON_B");
    EXPECT_EQ(call("output"), (Json{{"sonos", false}, {"target", ""}}));
}

TEST_F(Controller, OpeningAgainForAnotherSpeakerStopsTheOneBeingFed) {
    yt->open("RINCON_A");
    call("started", {"Clip"});
    speakers.wait_for(1);
    window()->taken_scripts();
    // Choosing a speaker through open() has the same effect as set_output(): the window is kept,
    // the old stream ends and the page refreshes.
    yt->open("RINCON_B");
    EXPECT_EQ(shell.made.size(), 1u);
    EXPECT_FALSE(yt->live()->running());
    EXPECT_EQ(speakers.wait_for(2).back(), "stop RINCON_A");
    EXPECT_EQ(window()->taken_scripts(), std::vector<std::string>{REFRESH});
    yt->open("RINCON_B");  // the same choice: nothing to stop
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(speakers.now().size(), 2u);
}

TEST_F(Controller, PagesThatAreNotPlayersEndTheStreamAndEveryPageGetsTheScript) {
    yt->open("RINCON_A");
    struct Case {
        const char* url;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {"https://yout-ube.com/watch?v=dQw4w9WgXcQ", true},
        {"https://www.yout-ube.com/watch?v=dQw4w9WgXcQ", true},
        {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", true},
        {"https://youtube-nocookie.com", true},
        {"https://www.youtube.com/", false},
        {"http://yout-ube.com/watch?v=dQw4w9WgXcQ", false},
        {"https://yout-ube.com.example.net/watch", false},
        {"https://m.yout-ube.com/watch?v=dQw4w9WgXcQ", false},
        {"https://example.net/?https://yout-ube.com/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Started anew for each case, since the case before may have ended the stream.
        call("started", {"t"});
        ASSERT_TRUE(yt->live()->running());
        // Drops the scripts recorded so far, so that the check below sees what this load ran.
        window()->taken_scripts();
        window()->load(c.url);
        EXPECT_EQ(yt->live()->running(), c.keeps) << c.url;
        // The script is expected after each load, whether or not the stream went on.
        EXPECT_EQ(window()->taken_scripts(), std::vector<std::string>{youtube::inject_script()})
            << c.url;
    }
    call("started", {"t"});
    window()->broken = true;  // an address that cannot be read is no player
    window()->load("https://yout-ube.com/watch?v=dQw4w9WgXcQ");
    EXPECT_FALSE(yt->live()->running());
}

TEST_F(Controller, ClosingTheWindowEndsTheStream) {
    yt->open("RINCON_A");
    // Sets full screen first, so that the last check can tell whether the state outlived its
    // window.
    EXPECT_TRUE(yt->set_fullscreen(true));
    call("started", {"t"});
    window()->close();
    EXPECT_FALSE(yt->live()->running());
    EXPECT_EQ(speakers.wait_for(2).back(), "stop RINCON_A");
    EXPECT_FALSE(yt->set_fullscreen(std::nullopt)) << "no window";
    yt->open("RINCON_A");
    // Without an argument this toggles. From a windowed start it gives true; had the old full
    // screen state been kept, it would give false.
    EXPECT_EQ(call("fullscreen"), (Json{{"on", true}})) << "a new window starts windowed";
}

TEST_F(Controller, PushesReachTheStreamOnlyAsValidBase64WithinTheLimit) {
    yt->open("RINCON_A");
    call("started", {"t"});
    // Listens to the running generation as a speaker would, so the test can see whether pushed
    // sound comes out encoded.
    auto queue = yt->live()->subscribe(yt->live()->generation());
    ASSERT_TRUE(queue);
    const std::string block = pcm_tone(0, 12288, 440);  // one push of the page
    // 196608 is a multiple of three, so its Base64 has no padding and lands exactly on the limit;
    // 196611 is the next multiple and just passes it.
    std::string at_limit = base64(pcm_tone(0, 196608, 440));
    ASSERT_EQ(at_limit.size(), youtube::MAX_PUSH);
    std::string past_limit = base64(pcm_tone(0, 196611, 440));
    ASSERT_GT(past_limit.size(), youtube::MAX_PUSH);
    std::string bad = base64(block);
    // Replacing one character keeps the length valid, so the block can be refused for its alphabet
    // alone.
    bad[100] = '*';
    struct Case {
        const char* what;
        Json arg;
        bool encodes;
    };
    // Refused blocks break one rule each: size, alphabet, padding before the end, a length not
    // divisible by four, or a value that is not text.
    const std::vector<Case> cases = {
        {"a page's block", base64(block), true},
        {"exactly the limit", at_limit, true},
        {"past the limit", past_limit, false},
        {"not Base64", bad, false},
        {"padding inside", base64(block).substr(0, 100) + "=" + base64(block).substr(101), false},
        {"not a multiple of four", base64(block).substr(1), false},
        {"not text", Json::array({1, 2}), false},
        {"nothing", nullptr, false},
    };
    for (const auto& c : cases) {
        // Takes out what the case before left in the queue, so that its sound is not credited to
        // this one.
        std::string chunk, got;
        while (queue->pop(chunk, 0ms) == server::BlockQueue::Status::block) got += chunk;
        // Several pushes, so that the encoder has something to hand on.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(call("push", Json::array({c.arg})), nullptr);
        // Forgets the drained bytes; from here on got holds what these three pushes produced.
        got.clear();
        while (queue->pop(chunk, 0ms) == server::BlockQueue::Status::block) got += chunk;
        // push answers null whether it took the block or dropped it, so the encoder's output is
        // the evidence. The queue is read without waiting, so encoding has to be done by the time
        // push returns.
        EXPECT_EQ(!got.empty(), c.encodes) << c.what;
    }
    call("stopped");
    EXPECT_EQ(call("push", {base64(block)}), nullptr) << "stopped: dropped";
}

TEST_F(Controller, OnlyPagesOfTheSiteBecomeTheBackButtonsTarget) {
    yt->open("");
    EXPECT_EQ(yt->last_url(), youtube::HOME);
    const std::string long_tail(3000, 'a');
    struct Case {
        Json url;
        std::string kept;  // empty: last_url unchanged
    };
    const std::vector<Case> cases = {
        {"https://www.youtube.com/feed/subscriptions",
         "https://www.youtube.com/feed/subscriptions"},
        {"https://m.youtube.com/results?search_query=x",
         "https://m.youtube.com/results?search_query=x"},
        {"https://youtube.com/", "https://youtube.com/"},
        {"http://www.youtube.com/feed", ""},
        {"https://music.youtube.com/", ""},
        {"https://www.youtube.com.example.net/", ""},
        {"https://www.youtube.com", ""},
        {"https://example.net/https://www.youtube.com/", ""},
        {42, ""},
        {"https://www.youtube.com/" + long_tail,
         ("https://www.youtube.com/" + long_tail).substr(0, 2000)},
    };
    // Carried from case to case: a refused address must leave the last accepted one in place, not
    // fall back to the home page.
    std::string expected = youtube::HOME;
    // Accepted are https addresses on the bare, www or m host followed by a slash. The music host,
    // plain http and a host without the slash are refused, and an accepted address is cut to 2000
    // characters.
    for (const auto& c : cases) {
        // Json::array is spelled out because c.url is already a Json: braces around a single one
        // may copy it instead of wrapping it in a list.
        EXPECT_EQ(call("browsing", Json::array({c.url})), nullptr);
        if (!c.kept.empty()) expected = c.kept;
        EXPECT_EQ(yt->last_url(), expected) << c.url.dump();
    }
    call("back");
    // The back call loads the last accepted address, here the shortened one, and it is the single
    // load recorded.
    EXPECT_EQ(window()->loads, std::vector<std::string>{expected});
}

TEST_F(Controller, FullScreenFollowsTheWantedStateAndSurvivesAFailingWindow) {
    EXPECT_EQ(call("fullscreen"), (Json{{"on", false}})) << "no window yet";
    yt->open("");
    struct Step {
        Json on;
        bool result;
        int toggles;
    };
    // toggles is the running total of changes made to the window. Asking for the state it already
    // has adds nothing: the first step turns full screen on (1), true keeps it (1), and the next
    // toggle turns it off (2).
    const std::vector<Step> steps = {
        {nullptr, true, 1}, {true, true, 1},   {nullptr, false, 2}, {false, false, 2},
        {true, true, 3},    {false, false, 4}, {"yes", true, 5},  // not a truth value: a toggle
    };
    for (const auto& s : steps) {
        // A null step stands for a call without arguments, which is what asks for a toggle.
        Json args = s.on.is_null() ? Json::array() : Json::array({s.on});
        EXPECT_EQ(call("fullscreen", args), (Json{{"on", s.result}})) << s.on.dump();
        EXPECT_EQ(window()->toggles, s.toggles) << s.on.dump();
    }
    window()->broken = true;
    // The remembered state changes only with the window: the request for false fails, so the
    // answer stays true from the last step.
    EXPECT_EQ(call("fullscreen", {false}), (Json{{"on", true}})) << "unchanged on failure";
}

TEST_F(Controller, ClosingTheWindowDuringAFullScreenChangeDoesNotHang) {
    yt->open("RINCON_A");
    // Makes the fake window close from within the toggle, so the close handling runs while
    // set_fullscreen() is still in progress. A lock held across the toggle would block both.
    window()->close_while_toggling = true;
    // Run on another thread, so that a deadlock shows up as a timeout here.
    auto done = std::async(std::launch::async, [this] { return yt->set_fullscreen(true); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready)
        << "the change and the close wait for each other";
    done.get();
    EXPECT_FALSE(yt->window());
    EXPECT_FALSE(yt->set_fullscreen(std::nullopt));
}

TEST_F(Controller, ShutdownStopsTheSpeakerBeforeReturning) {
    yt->open("RINCON_A");
    call("started", {"t"});
    speakers.wait_for(1);
    yt->shutdown();
    EXPECT_FALSE(yt->live()->running());
    // Read without waiting: the stop must have been handed over by the time shutdown() returns.
    EXPECT_EQ(speakers.now().back(), "stop RINCON_A");
    yt->shutdown();
    // One live and one stop: the second shutdown sends nothing more.
    EXPECT_EQ(speakers.now().size(), 2u);
}

TEST_F(Controller, SpeakerFailuresAreIgnored) {
    // Failing messages are still recorded, so they can be counted while the controller sees the
    // errors.
    speakers.fail = true;
    yt->open("RINCON_A");
    EXPECT_EQ(call("started", {"t"}), (Json{{"sonos", true}}));
    speakers.wait_for(1);
    EXPECT_EQ(call("stopped"), Json::object());
    speakers.wait_for(2);
    call("started", {"t"});
    speakers.wait_for(3);
    yt->shutdown();
    // Live, stop, live, stop: a failure keeps neither the next video nor the shutdown from sending
    // its message.
    EXPECT_EQ(speakers.now().size(), 4u);
}

TEST(AltWatchUrl, VideoAddressesOfTheSiteAndItsShortLinks) {
    const std::string alt = "https://yout-ube.com/watch?v=";
    struct Case {
        const char* url;
        const char* id;  // nullptr: no address
    };
    // The v parameter must begin a parameter, so "xv=" does not match, and the id ends at the
    // first character that cannot belong to one, such as & or %. Short links are tested at their
    // limits: 6 and 20 characters pass, 21 do not.
    const std::vector<Case> cases = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://youtube.com/watch?v=dQw4w9WgXcQ&t=10s", "dQw4w9WgXcQ"},
        {"https://m.youtube.com/watch?feature=share&v=abc_DEF-12", "abc_DEF-12"},
        {"https://www.youtube.com/watch?xv=dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/watch?list=1&v=dQw4w9WgXcQ#t=3", "dQw4w9WgXcQ"},
        {"https://www.youtube.com/shorts/aBcDeFgHiJk", "aBcDeFgHiJk"},
        {"https://www.youtube.com/shorts/aBcDe", nullptr},  // 5 characters
        {"https://youtu.be/dQw4w9WgXcQ?si=x", "dQw4w9WgXcQ"},
        {"https://youtu.be/123456", "123456"},
        {"https://youtu.be/123456789012345678901", nullptr},  // 21 characters
        {"https://youtu.be/12345678901234567890", "12345678901234567890"},
        {"http://www.youtube.com/watch?v=dQw4w9WgXcQ", nullptr},
        {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com.example.net/watch?v=dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/results?v=dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/watch?v=", nullptr},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ%20", "dQw4w9WgXcQ"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = youtube::alt_watch_url(c.url);
        if (c.id)
            EXPECT_EQ(got, std::optional<std::string>(alt + c.id)) << c.url;
        else
            EXPECT_FALSE(got) << c.url << " gave " << got.value_or("");
    }
}

TEST(Base64, OnlyStrictStandardBase64Decodes) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // The case with zero bytes gives its length of 4, because a string built from the literal
    // alone would end at the first zero. Refused are missing or misplaced padding, a line break,
    // and the - and _ of the URL alphabet.
    const std::vector<Case> cases = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
        {"TWFuTWE=", std::string("ManMa")},
        {"TQ=", std::nullopt},
        {"TQ=A", std::nullopt},
        {"T===", std::nullopt},
        {"TW=uTWFu", std::nullopt},
        {"TWFu\n", std::nullopt},
        {"TW-u", std::nullopt},
        {"TW_u", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(youtube::_decode_base64(c.text), c.bytes) << c.text;
}

TEST(InjectScript, CarriesTheTextsOfTheCurrentLanguage) {
    struct Case {
        const char* lang;
        Json texts;
    };
    const std::vector<Case> cases = {
        {"fr",
         {{"back", "◀ YouTube"},
          {"sonos", "Son sur Sonos"},
          {"local", "Son sur ce PC"},
          {"unlock", "Cliquez pour activer le son"},
          {"full", "⛶ Plein écran (F)"}}},
        {"en",
         {{"back", "◀ YouTube"},
          {"sonos", "Sound on Sonos"},
          {"local", "Sound on this PC"},
          {"unlock", "Click to turn the sound on"},
          {"full", "⛶ Full screen (F)"}}},
    };
    for (const auto& c : cases) {
        // inject_script() takes no language, so it has to read the current one at each call; a
        // script cached from the first case would fail the second.
        i18n::set_language(std::string(c.lang));
        std::string script = youtube::inject_script();
        // A placeholder still in place would leave the page's script without its texts.
        EXPECT_EQ(script.find("__TEXTS__"), std::string::npos);
        std::string needle = "const T = ";
        auto at = script.find(needle);
        ASSERT_NE(at, std::string::npos);
        // Cuts out the object between "const T = " and the first semicolon that ends a line, then
        // compares it as JSON, so the order of the keys does not matter.
        auto end = script.find(";\n", at);
        EXPECT_EQ(Json::parse(script.substr(at + needle.size(), end - at - needle.size())), c.texts)
            << c.lang;
    }
    // The language outlasts this test, so it is set to French again for whatever runs next in the
    // process.
    i18n::set_language(std::string("fr"));
}
