/*
 * Checks how cached conversions are named and how the cache folders are kept small. options_key
 * reduces the options to those that matter for a kind, and retro_key and hd_key turn a track into
 * a stable hash that serves as its name in the cache. A sound that changes must change the key,
 * and anything else must leave it alone, or finished files would be converted again. The folder
 * functions tell finished files from work in progress by name and leave the latter in place.
 */
#include "elvoria/retro/render_cache.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/temp_dir.hpp"

namespace elvoria::retro {
namespace {

namespace fs = std::filesystem;
using elvoria::testing::TempDir;

TEST(OptionsKey, HoldsOnlyWhatChangesTheSoundOfTheKind) {
    LegacyOptions o;
    o.clock = "ntsc";
    o.led = "auto";
    o.reverse = false;
    o.wide = true;
    o.loops = 2;
    // The parts are led, reverse, wide and loops, in that order. The clock is left out for a
    // module, so switching it does not convert modules again.
    EXPECT_EQ(options_key("module", o), "auto|0|1|x2");
    EXPECT_EQ(options_key("sid", o), "ntsc|1|x2");
    EXPECT_EQ(options_key("amiga", o), "ntsc|auto|0|1|x2");
    EXPECT_EQ(options_key("game", o), "1|x2");
    // A single loop adds no "x1" part, as the keys below show.
    o.loops = 1;
    o.wide = false;
    o.reverse = true;
    EXPECT_EQ(options_key("midi", o), "0");
    EXPECT_EQ(options_key("stream", o), "0");
    EXPECT_EQ(options_key("module", o), "auto|1|0");
}

TEST(RetroKey, ChangesWithEveryFieldThatChangesTheSound) {
    const Json sid = {
        {"path", "/m/a.sid"}, {"kind", "sid"}, {"mtime", 1700000000.5}, {"duration", 180}};
    const LegacyOptions o;
    const std::string base = retro_key(sid, 2, o);
    EXPECT_EQ(base.size(), 40u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(retro_key(sid, 2, o), base) << "stable from one call to the next";

    Json t = sid;
    t["duration"] = 180.0;
    // JSON keeps integers and floating-point numbers apart, so the length has to be normalised
    // before it is hashed.
    EXPECT_EQ(retro_key(t, 2, o), base) << "180 and 180.0 are the same length";

    std::set<std::string> keys{base};
    auto differs = [&](const std::string& what, const std::string& key) {
        // insert fails if the key is already in the set, so each new key is compared with all
        // earlier ones and not just with the base.
        EXPECT_TRUE(keys.insert(key).second) << what;
    };
    // Each step starts again from sid, so exactly one field differs from the base.
    t = sid, t["path"] = "/m/b.sid";
    differs("path", retro_key(t, 2, o));
    t = sid, t["mtime"] = 1700000001.5;
    differs("mtime", retro_key(t, 2, o));
    t = sid, t["duration"] = 181;
    differs("SID length", retro_key(t, 2, o));
    differs("subsong", retro_key(sid, 3, o));
    differs("no subsong", retro_key(sid, std::nullopt, o));
    LegacyOptions wide = o;
    wide.wide = true;
    differs("3D", retro_key(sid, 2, wide));
    EXPECT_EQ(retro_key(sid, 2, legacy_options(Json{{"wide", false}})), base)
        << "3D off again finds the old key";

    // Only a SID's length is part of its sound.
    Json mod = {{"path", "/m/a.mod"}, {"kind", "module"}, {"mtime", 5.0}, {"duration", 100}};
    Json longer = mod;
    longer["duration"] = 200;
    EXPECT_EQ(retro_key(mod, std::nullopt, o), retro_key(longer, std::nullopt, o));
    // A module does not care about the clock.
    LegacyOptions ntsc = o;
    ntsc.clock = "ntsc";
    EXPECT_EQ(retro_key(mod, std::nullopt, o), retro_key(mod, std::nullopt, ntsc));
    // The counterpart for a SID, where the clock does change the sound.
    EXPECT_NE(retro_key(sid, 2, o), retro_key(sid, 2, ntsc));
}

TEST(HdKey, FollowsTheFileAndItsModificationTime) {
    const Json a = {{"path", "/m/a.flac"}, {"mtime", 10.0}};
    Json b = a;
    b["mtime"] = 11.0;
    EXPECT_EQ(hd_key(a), hd_key(Json{{"path", "/m/a.flac"}, {"mtime", 10}}));
    EXPECT_NE(hd_key(a), hd_key(b));
    // Pins the exact text that is hashed, with 10.0 written as "10". Any change to it would orphan
    // every copy already in the cache.
    EXPECT_EQ(hd_key(a), sha1_hex("compat|/m/a.flac|10"));
}

void make(const fs::path& p, std::size_t bytes, int age_seconds) {
    elvoria::testing::write_text(p, std::string(bytes, 'x'));
    // The age is set through the modification time, which is what trimming sorts by.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

TEST(CacheFolder, TrimEvictsTheLeastRecentlyUsedAndNeverWorkInProgress) {
    TempDir dir;
    make(dir / "old.mp3", 400, 500);
    make(dir / "mid.mp3", 400, 300);
    make(dir / "new.mp3", 400, 100);
    // Older than everything, and still they must stay.
    make(dir / "k.part.wav", 5000, 1000);
    make(dir / "k.part.mp3", 5000, 1000);
    make(dir / "k.raw", 5000, 1000);
    // The finished files total 1200 bytes. Removing the oldest leaves 800, within 900, so one is
    // enough. The 15000 bytes in progress do not count, or all three would have gone.
    EXPECT_EQ(trim_folder(dir.path(), 900), 1);
    EXPECT_FALSE(fs::exists(dir / "old.mp3"));
    EXPECT_TRUE(fs::exists(dir / "mid.mp3"));
    EXPECT_TRUE(fs::exists(dir / "new.mp3"));
    // A total equal to the limit is accepted.
    EXPECT_EQ(trim_folder(dir.path(), 800), 0) << "already within the limit";
    touch(dir / "mid.mp3");  // a cache hit makes it the newest
    EXPECT_EQ(trim_folder(dir.path(), 400), 1);
    EXPECT_TRUE(fs::exists(dir / "mid.mp3"));
    EXPECT_FALSE(fs::exists(dir / "new.mp3"));
    // Even a limit of 0 removes only the one finished file that is left.
    EXPECT_EQ(trim_folder(dir.path(), 0), 1);
    for (const char* keep : {"k.part.wav", "k.part.mp3", "k.raw"})
        EXPECT_TRUE(fs::exists(dir / keep)) << keep;
}

TEST(CacheFolder, ClearSparesConversionsInProgressAndStaging) {
    TempDir dir;
    make(dir / "a.mp3", 10, 0);
    make(dir / "b.mp3", 10, 0);
    make(dir / "c.part.wav", 10, 0);
    make(dir / "d.raw", 10, 0);
    make(dir / "d.staging" / "mdat.tune", 10, 0);
    // Four files of 10 bytes directly in the folder. The fifth, inside the staging folder, is not
    // counted.
    EXPECT_EQ(folder_usage(dir.path()), 40u);
    EXPECT_EQ(clear_finished(dir.path()), 2);
    EXPECT_TRUE(fs::exists(dir / "c.part.wav"));
    EXPECT_TRUE(fs::exists(dir / "d.raw"));
    EXPECT_TRUE(fs::exists(dir / "d.staging" / "mdat.tune"));
    EXPECT_EQ(folder_usage(dir.path()), 20u);
    // A folder that does not exist counts as empty and is no error.
    EXPECT_EQ(folder_usage(dir / "missing"), 0u);
}

}  // namespace
}  // namespace elvoria::retro
