// The live stream: real MP3 encoding, listeners, generations and the bounded queues, and
// the media server's live route reading it.
#include "elvoria/youtube/live_audio.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <thread>

#include "tests/server/support.hpp"
#include "tests/youtube/mp3.hpp"

using namespace elvoria;
using namespace elvoria::testing;
using youtube::LiveAudio;
using Status = server::BlockQueue::Status;
using namespace std::chrono_literals;

namespace {

// At 48000 frames a second this is 0.256 s of sound.
constexpr long PUSH_FRAMES = 12288;  // what the page sends at once

// Everything waiting in a queue, up to the end marker; `ended` tells whether it came.
std::string drain(server::BlockQueue& q, bool* ended = nullptr,
                  std::vector<std::string>* chunks = nullptr) {
    std::string all, block;
    if (ended) *ended = false;
    while (true) {
        // Waits for nothing: a time-out means that the queue is empty now, without the stream
        // having ended.
        Status s = q.pop(block, 0ms);
        if (s == Status::timed_out) break;
        if (s == Status::ended) {
            if (ended) *ended = true;
            break;
        }
        if (chunks) chunks->push_back(block);
        all += block;
    }
    return all;
}

}  // namespace

// An MP3 encoder goes back to rewrite its header once it knows more, but a live listener already
// has those bytes. The sink accepts such writes and hands on just what was added at the end.
TEST(LiveSink, KeepsOnlyBytesWrittenAtItsEnd) {
    struct Step {
        const char* what;
        std::int64_t seek_to;  // -1: no seek
        std::string data;
        std::string taken;  // what take() returns after the step
        std::int64_t pos;
        std::int64_t total;
    };
    // Seeking to 0 and writing 4 bytes moves the position to 4 and leaves the length at 13. The
    // next 12 bytes run from 4 to 16, past the end, yet none are kept and the length still does
    // not grow. After a seek to 13, six bytes append again and give 19.
    const std::vector<Step> steps = {
        {"append", -1, "ID3head", "ID3head", 7, 7},
        {"append more", -1, "frame1", "frame1", 13, 13},
        {"header rewritten from the start", 0, "XING", "", 4, 13},
        {"a write that runs past the end is dropped whole", -1, "abcdefghijkl", "", 16, 13},
        {"back at the end", 13, "frame2", "frame2", 19, 19},
    };
    youtube::_Sink sink;
    for (const auto& s : steps) {
        if (s.seek_to >= 0) {
            EXPECT_EQ(sink.seek(s.seek_to, SEEK_SET), s.seek_to) << s.what;
        }
        // A dropped write still reports its full size, because the encoder would take a smaller
        // number for a write error.
        EXPECT_EQ(sink.write(s.data.data(), static_cast<std::int64_t>(s.data.size())),
                  static_cast<std::int64_t>(s.data.size()))
            << s.what;
        EXPECT_EQ(sink.take(), s.taken) << s.what;
        EXPECT_EQ(sink.tell(), s.pos) << s.what;
        EXPECT_EQ(sink.length(), s.total) << s.what;
    }
    // The length is 19, so 4 back from the end is 15, and 2 further on is 17.
    EXPECT_EQ(sink.seek(-4, SEEK_END), 15);
    EXPECT_EQ(sink.seek(2, SEEK_CUR), 17);
    EXPECT_EQ(sink.take(), "");
}

TEST(LiveAudio, EncodesConstantBitRateMp3ThatDecodesToTheTone) {
    LiveAudio live;
    EXPECT_FALSE(live.running());
    auto gen = live.start();
    EXPECT_EQ(gen, 1);
    auto q = live.subscribe(gen);
    ASSERT_TRUE(q);
    const int pushes = 16;  // about 4 s
    // Each block starts at the frame where the last one ended, so the tone runs on without a jump
    // that would disturb the crossing counts.
    for (int i = 0; i < pushes; ++i) live.push(pcm_tone(i * PUSH_FRAMES, PUSH_FRAMES, 441));
    std::vector<std::string> chunks;
    std::string mp3 = drain(*q, nullptr, &chunks);
    // Each block yields its bytes at once: no more than one chunk per push, and nearly
    // every push yields one.
    EXPECT_LE(chunks.size(), static_cast<std::size_t>(pushes));
    // At least 14 chunks from 16 pushes: the encoder may hold back its first output, but must not
    // save sound up for later.
    EXPECT_GE(chunks.size(), static_cast<std::size_t>(pushes - 2));
    EXPECT_EQ(first_frame_kbps(mp3), 320);
    // 320 kbit/s for the audio handed on so far (the encoder keeps a frame or two back).
    double seconds = pushes * PUSH_FRAMES / 48000.0;
    // 320 kbit/s is 40000 bytes a second. 196608 frames last 4.096 s, so about 163840 bytes are
    // due, give or take 8 percent.
    EXPECT_NEAR(static_cast<double>(mp3.size()), seconds * 40000, 0.08 * seconds * 40000);

    Decoded d = decode_mp3(mp3);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.channels, 2);
    EXPECT_NEAR(crossings_per_second(d, 0), 441, 8);
    // The second channel carries twice the frequency of the first, so swapped or mixed channels
    // would show.
    EXPECT_NEAR(crossings_per_second(d, 1), 882, 12);
    float peak = 0;
    for (float s : d.samples) peak = std::max(peak, std::abs(s));
    EXPECT_NEAR(peak, 0.5, 0.06);
}

TEST(LiveAudio, PartialFramesAreLeftOut) {
    // The same audio with a stray byte, or a frame less, encodes byte for byte as the
    // whole frames alone, or differently.
    auto encode = [](const std::vector<std::string>& blocks) {
        LiveAudio live;
        auto q = live.subscribe(live.start());
        for (const auto& b : blocks) live.push(b);
        return drain(*q);
    };
    std::vector<std::string> whole, stray, short_by_one;
    for (int i = 0; i < 12; ++i) {
        std::string b = pcm_tone(i * 1024, 1024, 300);
        whole.push_back(b);
        stray.push_back(b + "\x7f");                        // 4097 bytes: 1024 frames and one byte
        short_by_one.push_back(b.substr(0, b.size() - 1));  // 1023 frames and three bytes
    }
    std::string a = encode(whole);
    // Two empty results would be equal as well, so the comparison below needs some output to mean
    // anything.
    ASSERT_FALSE(a.empty());
    // Compared inside EXPECT_TRUE so that a failure does not print the binary MP3 data.
    EXPECT_TRUE(encode(stray) == a);
    EXPECT_FALSE(encode(short_by_one) == a);
    LiveAudio live;
    auto q = live.subscribe(live.start());
    live.push("abc");  // not one frame
    live.push("");
    EXPECT_EQ(drain(*q), "");
}

TEST(LiveAudio, ListenersBelongToTheCurrentGenerationOfARunningStream) {
    LiveAudio live;
    EXPECT_FALSE(live.subscribe(0)) << "stopped";
    // Starting again without a stop still counts, so the generation is 4 afterwards.
    for (int i = 0; i < 4; ++i) live.start();
    struct Case {
        std::int64_t generation;
        bool queue;
    };
    for (auto c : std::vector<Case>{{3, false}, {4, true}, {5, false}, {0, false}, {-4, false}})
        EXPECT_EQ(static_cast<bool>(live.subscribe(c.generation)), c.queue) << c.generation;
    live.stop();
    EXPECT_FALSE(live.subscribe(4)) << "stopped again";
    // Stopping keeps the number, so the next start takes a new one and an old address cannot match
    // a later stream.
    EXPECT_EQ(live.generation(), 4);
}

TEST(LiveAudio, ANewGenerationEndsTheListenersOfTheLast) {
    LiveAudio live;
    auto gen = live.start();
    auto a = live.subscribe(gen), b = live.subscribe(gen);
    for (int i = 0; i < 3; ++i) live.push(pcm_tone(i * PUSH_FRAMES, PUSH_FRAMES, 500));
    EXPECT_EQ(live.start(), gen + 1);
    EXPECT_TRUE(live.running());
    // Both queues still hold the sound pushed before the change, followed by the end marker, so
    // listeners hear the old video out before they stop.
    for (auto* q : {&a, &b}) {
        bool ended = false;
        EXPECT_FALSE(drain(**q, &ended).empty());
        EXPECT_TRUE(ended);
    }
    // The new generation starts a new MP3 stream of its own for its own listeners.
    auto c = live.subscribe(gen + 1);
    live.push(pcm_tone(0, PUSH_FRAMES, 500));
    std::string block;
    // The old queue has had its marker and gets neither a second one nor sound from the new
    // generation.
    EXPECT_EQ(a->pop(block, 0ms), Status::timed_out);
    EXPECT_EQ(c->pop(block, 0ms), Status::block);
}

TEST(LiveAudio, AListenerThatStopsReadingLosesItsOldestChunksAndNobodyElseWaits) {
    LiveAudio live;
    auto gen = live.start();
    auto slow = live.subscribe(gen), fast = live.subscribe(gen);
    std::vector<std::string> produced;
    std::size_t pushes = 0;
    // Until 401 chunks exist; the fast listener keeps up.
    while (produced.size() < youtube::QUEUE_LIMIT + 1) {
        // The slow queue is not read during the loop, so it overflows by exactly one chunk when
        // the fast listener has collected 401.
        live.push(pcm_tone(static_cast<long>(pushes) * PUSH_FRAMES, PUSH_FRAMES, 700));
        ++pushes;
        drain(*fast, nullptr, &produced);
        // Keeps the loop finite if pushes stop producing chunks.
        ASSERT_LT(pushes, 600u);
    }
    ASSERT_EQ(produced.size(), youtube::QUEUE_LIMIT + 1);
    EXPECT_EQ(slow->size(), youtube::QUEUE_LIMIT);
    std::vector<std::string> kept;
    bool ended = true;
    drain(*slow, &ended, &kept);
    EXPECT_FALSE(ended);
    ASSERT_EQ(kept.size(), youtube::QUEUE_LIMIT);
    // The first chunk made way for the last, and the rest kept their order.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), produced.begin() + 1)) << "chunks 2 to 401";

    // A full queue at the end gets no marker; the reader ends at its time-out instead.
    for (int i = 0; i < 401; ++i) live.push(pcm_tone(i * PUSH_FRAMES, PUSH_FRAMES, 700));
    // Emptying the fast queue leaves room for its end marker, while the slow one is full again
    // when the stream stops.
    drain(*fast);
    live.stop();
    EXPECT_EQ(slow->size(), youtube::QUEUE_LIMIT);
    drain(*slow, &ended);
    EXPECT_FALSE(ended);
    drain(*fast, &ended);
    EXPECT_TRUE(ended);
}

TEST(LiveAudio, StoppingTwiceIsHarmlessAndPushesAfterwardDoNothing) {
    LiveAudio live;
    auto q = live.subscribe(live.start());
    live.push(pcm_tone(0, PUSH_FRAMES, 600));
    live.stop();
    live.stop();
    EXPECT_FALSE(live.running());
    live.push(pcm_tone(0, PUSH_FRAMES, 600));
    bool ended = false;
    // Stopping does not discard sound that was already queued; it is read first and the marker
    // follows.
    EXPECT_FALSE(drain(*q, &ended).empty());
    EXPECT_TRUE(ended);
    std::string block;
    EXPECT_EQ(q->pop(block, 0ms), Status::timed_out) << "one end marker only";
    live.unsubscribe(q);  // already gone: nothing happens
}

TEST(LiveAudio, ConcurrentPushesReachEveryListenerInOneOrder) {
    LiveAudio live;
    auto gen = live.start();
    std::vector<std::shared_ptr<server::BlockQueue>> queues;
    for (int i = 0; i < 4; ++i) queues.push_back(live.subscribe(gen));
    std::vector<std::thread> listeners;
    std::vector<std::string> heard(queues.size());
    // The pop waits up to 5 s for sound, so a listener leaves its loop at the end marker, or by
    // time-out if the marker never comes.
    for (std::size_t i = 0; i < queues.size(); ++i)
        listeners.emplace_back([&, i] {
            std::string block;
            while (queues[i]->pop(block, 5s) == Status::block) heard[i] += block;
            live.unsubscribe(queues[i]);
        });
    // Two threads push the same tone at once, so the order of blocks differs from run to run. The
    // listeners are therefore compared with each other and not with a fixed result. 40 pushes stay
    // well under the queue limit, so no chunk is lost.
    auto producer = [&] {
        for (int i = 0; i < 20; ++i) live.push(pcm_tone(i * PUSH_FRAMES, PUSH_FRAMES, 400));
    };
    std::thread a(producer), b(producer);
    a.join();
    b.join();
    // Stops after both producers are done, so the marker comes behind all their sound.
    live.stop();
    for (auto& t : listeners) t.join();
    ASSERT_FALSE(heard[0].empty());
    for (const auto& h : heard)
        EXPECT_TRUE(h == heard[0]) << h.size() << " against " << heard[0].size();
    EXPECT_TRUE(decode_mp3(heard[0]).ok);
}

TEST(LiveRoute, ServesTheStreamToSeveralListenersUntilTheVideoChanges) {
    Served s;
    auto live = std::make_shared<LiveAudio>();
    s.media->set_live(live);
    const std::string tok = s.media->token();
    auto gen = live->start();
    // A generation that has not started yet is refused, just as the finished one is at the end of
    // the test.
    EXPECT_EQ(curl(s.url("/live/" + tok + "/" + std::to_string(gen + 1) + ".mp3")).status, 404);

    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
        int fd = connect_loopback(s.port());
        send_text(fd, "GET /live/" + tok + "/" + std::to_string(gen) +
                          ".mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        fds.push_back(fd);
    }
    // A listener hears what is pushed after it subscribes. One that joined late would miss the
    // first chunks, and its body would differ from the direct copy.
    std::this_thread::sleep_for(300ms);  // both requests subscribed
    std::string direct;
    // A queue read without HTTP in between gives the exact bytes that both responses must carry.
    auto mine = live->subscribe(gen);
    for (int i = 0; i < 8; ++i) live->push(pcm_tone(i * PUSH_FRAMES, PUSH_FRAMES, 441));
    direct = drain(*mine);
    // Starting the next generation ends the queues of the last one, which ends both responses.
    // Without it, read_until_close would keep waiting.
    live->start();  // the next video
    for (int fd : fds) {
        auto f = parse_response(read_until_close(fd));
        ::close(fd);
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.header("content-type"), "audio/mpeg");
        EXPECT_EQ(f.header("icy-name"), "Elvoria");
        EXPECT_TRUE(f.body == direct) << f.body.size() << " bytes against " << direct.size();
        EXPECT_NEAR(crossings_per_second(decode_mp3(f.body), 0), 441, 16);
    }
    EXPECT_EQ(curl(s.url("/live/" + tok + "/" + std::to_string(gen) + ".mp3")).status, 404);
}
