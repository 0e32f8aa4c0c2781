// Audio over the wire: decoded PCM, real players reading and seeking, conversions
// through a renderer, the live stream, and clients that misbehave.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads four bytes as a little-endian number, highest byte first: 44 AC 00 00 goes 0, 0, 0xAC,
// 0xAC44, which is 44100. The cast to unsigned char keeps bytes from 0x80 up from turning
// negative.
std::uint32_t u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
// The low byte comes first, so 10 00 reads as 16. The shift works on int, hence the cast back to
// 16 bits.
std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Decodes a whole file to interleaved 16-bit samples: channel c of frame f sits at f * channels +
// c. sf_open fills info, so the vector can only be sized afterwards. The file must exist and be
// readable.
std::vector<short> read_shorts(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    std::vector<short> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, v.data(), info.frames);
    sf_close(f);
    return v;
}

util::RunResult run(const std::vector<std::string>& argv) {
    // The time limit keeps a player that waits on a stalled response from hanging the whole suite.
    util::RunOptions o;
    o.timeout = 60s;
    return util::run(argv, o);
}

}  // namespace

TEST(Pcm, HeaderAndSamplesFromTheRequestedSecond) {
    Served s;
    auto path = s.dir / "music" / "t.wav";
    fs::create_directories(path.parent_path());
    // 20000 frames at 8000 Hz are 2.5 seconds, so second 2 still has a partial second of 4000
    // frames behind it.
    write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, 20000,
                [](long f, int c) { return tone(f, c, 8000); });
    s.add(5, Json{{"path", path.string()}, {"kind", "audio"}});
    const auto source = read_shorts(path);

    // start is the first frame expected, the second times 8000. 999999 lies far past the end and
    // is pulled back to the last frame, 19999, so one frame is left instead of an error.
    struct Case {
        const char* second;
        long start;
    } cases[] = {{"0", 0}, {"1", 8000}, {"2", 16000}, {"999999", 19999}};
    for (auto c : cases) {
        // The Range header is sent on purpose: this route must ignore it and answer 200 with
        // everything, matching the absent Accept-Ranges.
        auto f = curl(s.m(std::string("pcm/5/") + c.second + ".wav"), {"-H", "Range: bytes=0-9"});
        ASSERT_EQ(f.status, 200) << c.second;
        EXPECT_EQ(f.header("content-type"), "audio/wav");
        EXPECT_EQ(f.header("cache-control"), "no-store");
        EXPECT_FALSE(f.has("accept-ranges"));
        // Two channels of two bytes each. From second 1 that is (20000 - 8000) * 4 = 48000 bytes;
        // from the clamped last frame it is 4.
        const std::uint32_t d = static_cast<std::uint32_t>((20000 - c.start) * 2 * 2);
        ASSERT_EQ(f.body.size(), 44 + d) << c.second;
        EXPECT_EQ(f.header("content-length"), std::to_string(44 + d));
        const std::string& h = f.body;
        EXPECT_EQ(h.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own eight leading bytes: 44 + d - 8 = 36 + d.
        EXPECT_EQ(u32(h, 4), 36 + d);
        EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(h, 16), 16u);
        EXPECT_EQ(u16(h, 20), 1);
        EXPECT_EQ(u16(h, 22), 2);
        EXPECT_EQ(u32(h, 24), 8000u);
        // Byte rate is sample rate times frame size, 8000 * 4 = 32000, and must agree with the
        // block size of 4 read next.
        EXPECT_EQ(u32(h, 28), 8000u * 4);
        EXPECT_EQ(u16(h, 32), 4);
        EXPECT_EQ(u16(h, 34), 16);
        EXPECT_EQ(h.substr(36, 4), "data");
        EXPECT_EQ(u32(h, 40), d);
        // source counts samples, not bytes, so the starting frame is multiplied by the two
        // channels. d is already in bytes, as memcmp wants.
        EXPECT_EQ(std::memcmp(h.data() + 44, source.data() + c.start * 2, d), 0) << c.second;
    }
    auto head = curl(s.m("pcm/5/1.wav"), {"-I"});
    EXPECT_EQ(head.status, 200);
    // The length is known without sending anything: 12000 frames remain after second 1, so 44 +
    // 48000.
    EXPECT_EQ(head.header("content-length"), std::to_string(44 + 12000 * 4));
    EXPECT_TRUE(head.body.empty());
}

TEST(Pcm, EmptyUndecodableAndMissingFiles) {
    Served s;
    auto empty = s.dir / "music" / "empty.wav";
    fs::create_directories(empty.parent_path());
    write_audio(empty, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0,
                [](long, int) { return 0.0; });
    s.add(1, Json{{"path", empty.string()}, {"kind", "audio"}});
    // The explicit length 12 is needed because the text starts with NUL bytes and would otherwise
    // end up empty. The literal is split after \x20 since the f that follows is a hex digit and
    // would be read as part of the escape.
    s.add_file(2, "song.m4a",
               std::string("\0\0\0\x20"
                           "ftypM4A ",
                           12) +
                   bytes_pattern(2000));
    s.add(3, Json{{"path", (s.dir / "music" / "gone.flac").string()}, {"kind", "audio"}});
    s.add_file(4, "tune.sid", "PSID", "sid");

    // Second 3 of a file with no frames is still a valid request: the answer is a bare 44-byte
    // header announcing zero bytes of data.
    auto f = curl(s.m("pcm/1/3.wav"));
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body.size(), 44u);
    EXPECT_EQ(u32(f.body, 40), 0u);
    // Here the file exists but cannot be decoded, hence 415. The next request has an entry without
    // its file, and id 9 has no entry at all; both give 404.
    EXPECT_EQ(curl(s.m("pcm/2/0.wav")).status, 415);
    EXPECT_EQ(curl(s.m("pcm/3/0.wav")).status, 404);
    EXPECT_EQ(curl(s.m("pcm/4/0.wav")).status, 415);  // retro without a renderer
    EXPECT_EQ(curl(s.m("pcm/9/0.wav")).status, 404);
}

TEST(Pcm, ShortDecodeIsPaddedToTheAnnouncedLength) {
    // The decoder may deliver fewer frames than it announced (MP3 estimates); a
    // source that stops early must still fill its body with silence.
    TempDir dir;
    auto path = dir / "t.wav";
    write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 4000,
                [](long f, int c) { return tone(f, c, 8000); });
    // The length is settled when the source is opened, 4000 frames here, so it has to be built
    // before the file is cut.
    server::PcmFrom pcm(path, 0);
    // Cut the file under the open decoder: it now runs dry before the announced end.
    fs::resize_file(path, 44 + 1000 * 2);
    struct Collect final : server::Sink {
        void write(std::string_view d) override { out += d; }
        std::string out;
    } sink;
    // No range is passed, so the header and all the samples go to the sink.
    pcm.copy(sink);
    ASSERT_EQ(sink.out.size(), 44u + 4000 * 2);
    EXPECT_EQ(*pcm.size(), sink.out.size());
    // Only the last 1000 of the 4000 frames are required to be silent; the frames between 1000 and
    // 3000 are left unasserted.
    EXPECT_TRUE(std::all_of(sink.out.begin() + 44 + 3000 * 2, sink.out.end(),
                            [](char c) { return c == 0; }));
    // Guards against a source that passes by sending nothing but silence: the 1000 frames still in
    // the file must contain sound.
    EXPECT_FALSE(std::all_of(sink.out.begin() + 44, sink.out.begin() + 44 + 1000 * 2,
                             [](char c) { return c == 0; }));
}

TEST(RealPlayers, FfprobeAndFfmpegReadTrackAndPcmUrls) {
    Served s;
    auto flac = s.dir / "music" / "song.flac";
    fs::create_directories(flac.parent_path());
    // 44100 * 6 frames make six seconds, the duration that ffprobe has to find through the URL.
    write_audio(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 44100 * 6,
                [](long f, int c) { return tone(f, c); });
    s.add(1, Json{{"path", flac.string()}, {"kind", "audio"}});
    auto wav = s.dir / "music" / "song.wav";
    write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100 * 6,
                [](long f, int c) { return tone(f, c); });
    s.add(2, Json{{"path", wav.string()}, {"kind", "audio"}});

    auto probe = run({"ffprobe", "-v", "error", "-show_entries",
                      "format=duration:stream=sample_rate,channels", "-of", "default=nw=1",
                      s.m("track/1.flac")});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_NE(probe.out.find("sample_rate=44100"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("channels=2"), std::string::npos);
    EXPECT_NE(probe.out.find("duration=6.0"), std::string::npos) << probe.out;

    auto pcm = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=nw=1", s.m("pcm/1/2.wav")});
    ASSERT_EQ(pcm.exit_code, 0) << pcm.err;
    // Starting at second 2 of 6 leaves 4 seconds. The player learns this from the WAV header, so a
    // wrong size field would show here.
    EXPECT_NE(pcm.out.find("duration=4.0"), std::string::npos) << pcm.out;

    // Seeking in the track URL goes through byte ranges: decode one second from 4 s and
    // compare with the source's samples there.
    auto out = s.dir / "cut.wav";
    // -ss stands before -i, so ffmpeg seeks in the input instead of decoding and dropping the
    // first four seconds. The output is 16-bit PCM, like the source, so samples can be compared
    // exactly.
    auto cut = run({"ffmpeg", "-v", "error", "-y", "-ss", "4", "-i", s.m("track/2.wav"), "-t", "1",
                    "-c:a", "pcm_s16le", out.string()});
    ASSERT_EQ(cut.exit_code, 0) << cut.err;
    auto got = read_shorts(out);
    auto all = read_shorts(wav);
    ASSERT_EQ(got.size(), 44100u * 2);
    // Four seconds in is 44100 * 4 frames, times two samples a frame. got.size() counts samples,
    // so it is doubled to give bytes.
    EXPECT_EQ(std::memcmp(got.data(), all.data() + 44100 * 4 * 2, got.size() * 2), 0);

    auto whole = s.dir / "whole.wav";
    auto decoded = run({"ffmpeg", "-v", "error", "-y", "-i", s.m("pcm/1/0.wav"), "-c:a",
                        "pcm_s16le", whole.string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    // FLAC is lossless, so the samples that went through the server must equal the file's own, one
    // by one.
    EXPECT_EQ(read_shorts(whole), read_shorts(flac));
}

TEST(RealPlayers, ConcurrentReadersOfOneFile) {
    Served s;
    // At 8 MB per second each transfer of 6 MiB lasts long enough for the four readers to overlap.
    const std::string content = bytes_pattern(6 << 20);
    s.add_file(1, "big.mp3", content);
    std::vector<util::Child> readers;
    std::vector<fs::path> outs;
    for (int i = 0; i < 4; ++i) {
        outs.push_back(s.dir / ("out" + std::to_string(i)));
        // All the readers are started before the first wait; waiting inside this loop would run
        // them one after another.
        readers.push_back(util::spawn({"curl", "-s", "--noproxy", "*", "--limit-rate", "8M", "-o",
                                       outs.back().string(), s.m("track/1.mp3")}));
    }
    for (auto& r : readers) EXPECT_EQ(r.wait(), 0);
    // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print megabytes of content when it
    // fails.
    for (const auto& o : outs) EXPECT_TRUE(read_text(o) == content) << o;
}

TEST(Misbehaving, ClientThatNeverReadsBlocksNobody) {
    Served s;
    // The body is far larger than the socket buffers are meant to hold, so a response to a client
    // that never reads gets stuck partway.
    s.add_file(1, "big.mp3", bytes_pattern(32 << 20));
    s.add_file(2, "small.mp3", "small");
    std::vector<int> stuck;
    for (int i = 0; i < 4; ++i) {
        int fd = connect_loopback(s.port());
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send_text(fd, get_text("/m/" + s.media->token() + "/track/1.mp3"));
        stuck.push_back(fd);
    }
    // Gives the server time to take up the four requests and fill their buffers before the others
    // are timed.
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(curl(s.m("track/2.mp3")).body, "small");
    // The five small requests share these ten seconds, and the stuck connections stay open until
    // after the check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    for (int fd : stuck) ::close(fd);
}

TEST(Misbehaving, ClientsVanishingMidBodyLeaveTheServerWell) {
    Served s;
    const std::string content = bytes_pattern(8 << 20);
    s.add_file(1, "big.mp3", content);
    auto wav = s.dir / "music" / "long.wav";
    write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100 * 30,
                [](long f, int c) { return tone(f, c); });
    s.add(2, Json{{"path", wav.string()}, {"kind", "audio"}});
    // Both kinds of body are interrupted: a file sent as it is and PCM decoded along the way.
    for (const std::string target : {"track/1.mp3", "pcm/2/0.wav"}) {
        // Repeated so that a thread or descriptor lost with each broken connection has a chance to
        // add up.
        for (int i = 0; i < 10; ++i) {
            int fd = connect_loopback(s.port());
            send_text(fd, get_text("/m/" + s.media->token() + "/" + target));
            char buf[70000];
            ::recv(fd, buf, sizeof buf, MSG_WAITALL);
            // A reset rather than a clean close: the hardest way to leave.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
        }
    }
    // After twenty resets the big file must still arrive complete, not merely get an answer.
    EXPECT_TRUE(curl(s.m("track/1.mp3")).body == content);
}

TEST(Misbehaving, FileThatShrinksWhileServedEndsThatResponseOnly) {
    Served s;
    const std::size_t size = 48u << 20;
    auto path = s.add_file(1, "big.mp3", bytes_pattern(size));
    s.add_file(2, "other.mp3", "other");
    int fd = connect_loopback(s.port());
    send_text(fd, get_text("/m/" + s.media->token() + "/track/1.mp3"));
    char buf[65536];
    // Waiting for the first bytes makes sure the file was opened and the response begun before it
    // is cut; otherwise the server would just announce the smaller size.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    // From 48 MiB to 1 MiB: the promised Content-Length can no longer be met, so closing the
    // connection is the one way to tell the client.
    fs::resize_file(path, 1 << 20);
    auto start = std::chrono::steady_clock::now();
    std::string rest = read_until_close(fd);
    ::close(fd);
    // The body ends early and the connection is closed at once, not left hanging.
    EXPECT_LT(rest.size(), size - (1 << 20));
    // Without the close, the client would go on waiting for the missing bytes and read_until_close
    // would not return in time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(curl(s.m("track/2.mp3")).body, "other");

    // Gone before the request: 404; gone while served: the open file still serves.
    fs::remove(path);
    EXPECT_EQ(curl(s.m("track/1.mp3")).status, 404);
}

namespace {

// A conversion still running: no size, blocks as they come, or a failure midway.
class Running final : public server::AudioSource {
  public:
    explicit Running(bool fail) : fail_(fail) {}
    // No size is what tells the server that the length is unknown, so it sends chunks instead of a
    // Content-Length.
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    std::string content_type() const override { return "audio/wav"; }
    // The offsets are ignored since a running conversion cannot be entered midway. The empty write
    // matters: passed on as a chunk of length zero it would mark the end of the body and cut off
    // the rest.
    void copy(server::Sink& sink, std::uint64_t, std::uint64_t) override {
        sink.write("RIFF");
        sink.write("");
        sink.write(std::string(300, 'x'));
        // Thrown after 304 bytes have been written, when the status has gone out and can no longer
        // become an error.
        if (fail_) throw server::RenderError("conversion impossible");
        sink.write("end");
    }

  private:
    bool fail_;
};

class FakeRenderer final : public server::RendererService {
  public:
    explicit FakeRenderer(fs::path converted) : converted_(std::move(converted)) {}
    fs::path compat(const Json&) override {
        ++compat_calls;
        return converted_;
    }
    // The answer is either the path of a finished file or a source still producing. The track's
    // kind picks the case: amiga runs to the end, game fails midway, stream fails before a source
    // exists, and other kinds are already finished.
    std::variant<fs::path, std::shared_ptr<server::AudioSource>> source(
        const Json& track) override {
        ++source_calls;
        const std::string kind = track.value("kind", "audio");
        if (kind == "amiga") return std::make_shared<Running>(false);
        if (kind == "game") return std::make_shared<Running>(true);
        if (kind == "stream") throw server::RenderError("conversion impossible");
        return converted_;
    }
    // Logs the wait flag as it arrives, so the test sees what the media server made of the
    // caller's wish.
    void warm(const Json&, bool wait) override { warm_waits.push_back(wait); }
    bool serves_as_it_converts(const Json& track) override {
        return track.value("kind", "") == "sid";
    }
    std::atomic<int> compat_calls{0}, source_calls{0};
    std::vector<bool> warm_waits;

  private:
    fs::path converted_;
};

}  // namespace

TEST(Conversions, CompatSourcesAndRunningConversions) {
    TempDir other;
    auto converted = other / "copy.flac";
    write_text(converted, "converted flac");
    auto renderer = std::make_shared<FakeRenderer>(converted);
    Served s({}, renderer);
    auto hd = s.add_file(1, "hd.flac", "original hd");
    // The entry is changed after it was added: 96000 Hz and 24 bits make track 1 need a compatible
    // copy, while track 2 stays without these fields.
    s.tracks[1]["sample_rate"] = 96000;
    s.tracks[1]["bits"] = 24;
    s.add_file(2, "cd.flac", "original cd");
    s.add_file(3, "a.mod", "module", "amiga");
    s.add_file(4, "g.vgm", "game", "game");
    s.add_file(5, "m.mod", "module", "module");
    s.add_file(6, "s.adx", "stream", "stream");
    s.add_file(7, "t.sid", "PSID", "sid");

    auto compat = curl(s.m("compat/1.flac"));
    EXPECT_EQ(compat.body, "converted flac");
    EXPECT_EQ(compat.header("content-type"), "audio/flac");
    // The plain track route keeps serving the original, even for a track that has a copy.
    EXPECT_EQ(curl(s.m("track/1.flac")).body, "original hd");
    EXPECT_EQ(curl(s.m("compat/2.flac")).body, "original cd");  // needs no copy
    EXPECT_EQ(renderer->compat_calls.load(), 1);

    // A finished conversion is a file with ranges.
    auto done = curl(s.m("track/5.mp3"), {"-H", "Range: bytes=0-3"});
    EXPECT_EQ(done.status, 206);
    EXPECT_EQ(done.body, "conv");

    // A running conversion is chunked, whatever the Range header says.
    auto running = curl(s.m("track/3.mp3"), {"-H", "Range: bytes=0-3", "--raw"});
    EXPECT_EQ(running.status, 200);
    EXPECT_EQ(running.header("transfer-encoding"), "chunked");
    EXPECT_EQ(running.header("cache-control"), "no-store");
    EXPECT_EQ(running.header("content-type"), "audio/wav");
    // Chunk sizes are hexadecimal: 300 is 12C. The empty write leaves no trace between the first
    // two chunks, and the zero chunk comes only at the very end.
    EXPECT_EQ(running.body,
              "4\r\nRIFF\r\n12C\r\n" + std::string(300, 'x') + "\r\n3\r\nend\r\n0\r\n\r\n");

    // HEAD still makes the source (that starts the conversion) but sends no body.
    int before = renderer->source_calls.load();
    auto head = curl(s.m("track/3.mp3"), {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("transfer-encoding"), "chunked");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(renderer->source_calls.load(), before + 1);

    // A conversion failing midway: no last chunk, the client sees a broken transfer.
    auto broken = curl(s.m("track/4.mp3"));
    EXPECT_NE(broken.exit_code, 0);
    // The raw answer shows what did arrive: the 300 bytes written before the failure, but no
    // closing zero chunk, so the client cannot take the part for the whole.
    auto raw = raw_request(s.port(), get_text("/m/" + s.media->token() + "/track/4.mp3"));
    EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos);
    EXPECT_NE(raw.find(std::string(300, 'x')), std::string::npos);

    // This failure comes before any header is sent, so it can still be reported as a proper 415.
    EXPECT_EQ(curl(s.m("track/6.mp3")).status, 415);

    // Warming: retro tracks go to the renderer, high-resolution ones get their copy
    // only for speakers; a speaker waits only for what cannot be read as it converts.
    s.media->warm(s.tracks[3], true);
    s.media->warm(s.tracks[3], false);
    s.media->warm(s.tracks[7], true);
    // The third entry is false although true was passed: a sid track can be read as it converts,
    // so there is no need to wait for it.
    EXPECT_EQ(renderer->warm_waits, (std::vector<bool>{true, false, false}));
    s.media->warm(s.tracks[1], false);
    EXPECT_EQ(renderer->compat_calls.load(), 1);
    s.media->warm(s.tracks[1], true);
    // Still 1 after the call with false and 2 after the one with true, so the copy is made only in
    // the second case.
    EXPECT_EQ(renderer->compat_calls.load(), 2);

    // PCM of a retro track waits for the conversion, then decodes the finished file.
    auto wav = other / "done.wav";
    write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 800,
                [](long f, int c) { return tone(f, c, 8000); });
    auto pcm_renderer = std::make_shared<FakeRenderer>(wav);
    Served p({}, pcm_renderer);
    p.add_file(1, "m.mod", "module", "module");
    p.add_file(2, "a.mod", "module", "amiga");
    // 800 mono frames of two bytes are 1600, behind the 44-byte header.
    EXPECT_EQ(curl(p.m("pcm/1/0.wav")).body.size(), 44u + 1600);
    EXPECT_EQ(pcm_renderer->warm_waits, (std::vector<bool>{true}));
    EXPECT_EQ(curl(p.m("pcm/2/0.wav")).status, 415);  // still running: not decodable
}

TEST(Conversions, RetroTrackWithoutRendererIsUnsupported) {
    Served s;
    s.add_file(1, "tune.sid", "PSID", "sid");
    EXPECT_EQ(curl(s.m("track/1.mp3")).status, 415);
    EXPECT_EQ(curl(s.m("track/1.mp3"), {"-I"}).status, 415);
    // Calls the method directly to see the error behind the 415; over HTTP the message would not
    // be visible.
    try {
        s.media->audio_source(s.tracks[1]);
        FAIL();
    } catch (const server::RenderError& e) {
        EXPECT_STREQ(e.what(), "conversion indisponible");
    }
}

namespace {

// Stands in for the encoder: each listener gets a queue of its own and the test decides what goes
// in and when. The lock is there because listeners join and leave from the server's side while the
// test is pushing.
class FakeLive final : public server::LiveFeed {
  public:
    std::shared_ptr<server::BlockQueue> subscribe(std::int64_t generation) override {
        std::lock_guard lock(mutex);
        // Counted before the generation is checked, so refused attempts show up as well. A null
        // queue is what the route turns into 404.
        ++subscriptions;
        if (generation != current) return nullptr;
        auto q = std::make_shared<server::BlockQueue>();
        queues.push_back(q);
        return q;
    }
    void unsubscribe(const std::shared_ptr<server::BlockQueue>& q) override {
        std::lock_guard lock(mutex);
        std::erase(queues, q);
        ++unsubscriptions;
    }
    std::size_t listeners() {
        std::lock_guard lock(mutex);
        return queues.size();
    }
    // Each listener receives the same block; an empty optional marks the end of the stream.
    void push_all(std::optional<std::string> block) {
        std::lock_guard lock(mutex);
        for (auto& q : queues) q->push(block);
    }
    std::mutex mutex;
    std::int64_t current = 3;
    int subscriptions = 0, unsubscriptions = 0;
    std::vector<std::shared_ptr<server::BlockQueue>> queues;
};

}  // namespace

TEST(Live, StreamEndsWithItsGeneration) {
    Served s;
    const std::string tok = s.media->token();
    EXPECT_EQ(curl(s.url("/live/" + tok + "/3.mp3")).status, 404);  // no live stream yet
    auto live = std::make_shared<FakeLive>();
    s.media->set_live(live);
    EXPECT_EQ(curl(s.url("/live/" + tok + "/2.mp3")).status, 404);
    auto head = curl(s.url("/live/" + tok + "/2.mp3"), {"-I"});
    // HEAD gets 200 even for generation 2, which GET has just refused, because it answers without
    // asking the feed.
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("icy-name"), "Elvoria");
    EXPECT_EQ(live->subscriptions, 1);  // HEAD never subscribes
    EXPECT_EQ(curl(s.url("/live/" + tok + "/1234567890.mp3")).status, 404);

    int fd = connect_loopback(s.port());
    send_text(fd, "GET /live/" + tok + "/3.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waits up to two seconds for the listener. Blocks pushed before it has subscribed would reach
    // no queue and be lost.
    for (int i = 0; i < 200 && live->listeners() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(live->listeners(), 1u);
    live->push_all("ID3first");
    live->push_all("second");
    // Ends the response, which also closes the connection; without it read_until_close would wait
    // for more.
    live->push_all(std::nullopt);
    auto f = parse_response(read_until_close(fd));
    ::close(fd);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.header("content-type"), "audio/mpeg");
    // With neither a length nor chunks, closing the connection is what marks the end of the body.
    EXPECT_EQ(f.header("connection"), "close");
    EXPECT_FALSE(f.has("content-length"));
    EXPECT_FALSE(f.has("transfer-encoding"));
    EXPECT_EQ(f.body, "ID3firstsecond");
    // The client can see the end of the stream before the server has finished its own cleanup, so
    // the count is polled.
    for (int i = 0; i < 200 && live->unsubscriptions == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live->unsubscriptions, 1);

    // A listener that leaves is unsubscribed once the next block finds it gone.
    fd = connect_loopback(s.port());
    send_text(fd, "GET /live/" + tok + "/3.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int i = 0; i < 200 && live->listeners() == 0; ++i) std::this_thread::sleep_for(10ms);
    ::close(fd);
    // The first writes after the client has left may still be accepted by the system, so blocks
    // keep coming until one fails, for about three seconds at most.
    for (int i = 0; i < 300 && live->unsubscriptions < 2; ++i) {
        live->push_all(std::string(65536, 'z'));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(live->unsubscriptions, 2);
}
