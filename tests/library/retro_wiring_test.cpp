// The scan on the real retro detection and readers (no UADE).

#include <gtest/gtest.h>

#include "elvoria/library/library.hpp"
#include "elvoria/retro/formats.hpp"
#include "fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Builds a tiny SID tune in memory and scans it with the real format detection and readers, next
// to an MP3 and a text file. The tune's header fields must come back as track data.
std::string psid(const std::string& name, int songs) {
    std::string h(124, '\0');
    h.replace(0, 4, "PSID");
    h[5] = 2;     // version
    h[7] = 124;   // data offset
    h[10] = 0x10; // init 0x1000
    h[12] = 0x10;
    h[13] = 0x01;
    // Header numbers are big-endian, so this is the low byte of the song count.
    h[15] = static_cast<char>(songs);
    h[17] = 1;
    // The name must stay within 32 bytes, or it runs into the author at 54.
    h.replace(22, name.size(), name);
    h.replace(54, 7, "Hubbard");
    h.replace(86, 4, "1986");
    // The explicit length keeps the leading NUL byte.
    return h + std::string("\x00\x10\x60\x60", 4);
}

TEST(RetroWiring, ScanClassifiesAndReadsThroughTheRetroArea) {
    TempDir dir;
    auto tools = retro::Tools::locate(dir / "tools");
    if (!tools.has_sidplay()) GTEST_SKIP() << "sidplayfp is not installed";
    retro::Formats formats(tools, nullptr);
    Library lib(dir / "library.db", retro_hooks(formats, nullptr));
    auto music = dir / "music";
    testing::write_mp3(music / "a" / "song.mp3");
    testing::write_text(music / "c64" / "Tune.sid", psid("Commando", 3));
    testing::write_text(music / "c64" / "readme.txt", "not music");
    ASSERT_TRUE(lib.start_scan(music, 120));
    // The scan runs in the background, so results are read only after this wait.
    ASSERT_TRUE(lib.wait_scan());
    EXPECT_EQ(lib.scan_status()["error"], "");
    lib.hide_junk = false;
    Json sid = lib.all_tracks("retro");
    ASSERT_EQ(sid.size(), 3u);
    EXPECT_EQ(sid[0]["kind"], "sid");
    EXPECT_EQ(sid[0]["codec"], "PSID");
    EXPECT_EQ(sid[0]["title"], "Commando (1/3)");
    EXPECT_EQ(sid[0]["artist"], "Hubbard");
    EXPECT_EQ(sid[0]["year"], "1986");
    // The 120 passed to start_scan.
    EXPECT_EQ(sid[0]["duration"], 120.0);
    EXPECT_EQ(lib.all_tracks("music").size(), 1u);
}

}  // namespace
}  // namespace elvoria::library
