// Files that lie about themselves or cannot be read any more.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elvoria/server/net.hpp"
#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
namespace fs = std::filesystem;

namespace {

std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

// Permissions bind root in no way, so the check runs as an ordinary user in a fresh
// process of its own.
TEST(HostileFiles, IndexedFileThatCannotBeReadIsNotFound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
            Served s;
            auto path = s.add_file(1, "locked.mp3", bytes_pattern(4000));
            ::chmod(path.c_str(), 0);
            auto f = curl(s.m("track/1.mp3"));
            auto pcm = curl(s.m("pcm/1/0.wav"));
            std::_Exit(f.status == 404 && pcm.status == 404 ? 0 : 10 + f.status % 100);
        },
        ::testing::ExitedWithCode(0), "");
}

// An MP3 whose Info frame claims 2^31 frames: the decoded route must announce what
// the file really holds, not terabytes of silence.
TEST(HostileFiles, Mp3ThatClaimsEndlessFramesIsBoundByItsRealLength) {
    TempDir dir;
    auto path = dir / "liar.mp3";
    write_audio(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100,
                [](long f, int c) { return tone(f, c); });
    std::string bytes = read_text(path);
    std::size_t tag = bytes.find("Info");
    if (tag == std::string::npos) tag = bytes.find("Xing");
    ASSERT_NE(tag, std::string::npos) << "the encoder wrote no Info frame";
    ASSERT_TRUE(bytes[tag + 7] & 1) << "the Info frame carries no frame count";
    bytes.replace(tag + 8, 4, std::string("\x80\0\0\0", 4));
    write_text(path, bytes);

    server::PcmFrom pcm(path, 0);
    // One second of audio, with room for the encoder's padding frames.
    EXPECT_LE(pcm.frames(), 44100 + 4 * 1152);
    EXPECT_GE(pcm.frames(), 44100 - 1152);
    struct Count final : server::Sink {
        void write(std::string_view d) override { n += d.size(); }
        std::uint64_t n = 0;
    } sink;
    pcm.copy(sink);
    EXPECT_EQ(sink.n, *pcm.size());
}

// Past 4 GiB the WAV size fields cannot hold the length: they say "as long as can
// be", never a small wrapped number.
TEST(HostileFiles, WavSizesAreClampedPastFourGiB) {
    struct Case {
        std::uint64_t data;
        std::uint32_t riff, chunk;
    };
    const Case cases[] = {
        {1000, 1036, 1000},
        {0xFFFFFFFFull - 36, 0xFFFFFFFF, 0xFFFFFFFF - 36},
        {0xFFFFFFFFull - 35, 0xFFFFFFFF, 0xFFFFFFFF - 35},
        {5ull << 30, 0xFFFFFFFF, 0xFFFFFFFF},
        {1ull << 32, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        std::string h = server::wav_header(2, 44100, c.data);
        ASSERT_EQ(h.size(), 44u);
        EXPECT_EQ(u32_at(h, 4), c.riff) << c.data;
        EXPECT_EQ(u32_at(h, 40), c.chunk) << c.data;
        EXPECT_EQ(u32_at(h, 24), 44100u);
    }
}

// Settings written by hand or by an older program: anything that is not a port falls
// back to the default instead of wrapping into some other port.
TEST(HostileSettings, PortValuesOutsideTheRangeFallBack) {
    const struct {
        Json value;
        int port;
    } cases[] = {
        {8080, 8080},
        {1, 1},
        {65535, 65535},
        {0, 8765},
        {65536, 8765},
        {-1, 8765},
        {4294967296LL + 8080, 8765},
        {-4294967296LL + 8080, 8765},
        {8080.0, 8080},
        {8080.5, 8765},
        {1e300, 8765},
        {"8080", 8080},
        {"4294975376", 8765},
        {"80x", 8765},
        {true, 8765},
        {nullptr, 8765},
        {Json::array({8080}), 8765},
    };
    for (const auto& c : cases) EXPECT_EQ(server::port_setting(c.value, 8765), c.port) << c.value;
}
