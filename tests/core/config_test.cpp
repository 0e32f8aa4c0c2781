/*
 * Checks the settings store against real files in temporary folders, and then the rules that
 * choose the data folder. Most Config tests write a config.json, open it, set a value and parse
 * the file again, so they cover both what is held in memory and what reaches the disk. Two tests
 * write from several threads and several processes while a reader looks for half-written content.
 * The data folder tests pass in a made-up environment or a temporary base, so they do not depend
 * on the machine's own folders.
 */
#include "elvoria/core/config.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/deep_json.hpp"
#include "tests/support/french_locale.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;

// Opening and reading create nothing on disk; the first set() writes the whole set of defaults.
// The sizes match because "volume" is itself one of the defaults, so setting it adds no key.
TEST(Config, MissingFileGivesDefaultsAndFirstSetWritesEveryKey) {
    TempDir dir;
    Config c(dir / "config.json");
    EXPECT_EQ(c.get("port"), 8765);
    EXPECT_EQ(c.get("equalizer")["bands"].size(), 5u);
    EXPECT_TRUE(c.get("no_such_key").is_null());
    EXPECT_FALSE(fs::exists(dir / "config.json"));

    c.set("volume", 0.5);
    Json written = Json::parse(read_text(dir / "config.json"));
    EXPECT_EQ(written.size(), DEFAULTS().size());
    EXPECT_EQ(written["volume"], 0.5);
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));
    // The documented order is kept in the file.
    EXPECT_EQ(written.begin().key(), "music_folders");
}

TEST(Config, FileIsTwoSpaceIndentedWithNonAsciiKept) {
    TempDir dir;
    Config c(dir / "config.json");
    c.set("music_folders", Json::array({"/musique/Été"}));
    std::string text = read_text(dir / "config.json");
    EXPECT_NE(text.find("\n  \"music_folders\": [\n    \"/musique/Été\""), std::string::npos)
        << text;
}

// The old single "music_folder" becomes a one-entry list, gives way to "music_folders" when both
// are present, and becomes an empty list when it is blank.
TEST(Config, FormerSingleFolderIsMigrated) {
    struct Case {
        const char* file;
        Json expected;
    } cases[] = {
        {R"({"music_folder": "/nas/music"})", Json::array({"/nas/music"})},
        {R"({"music_folder": "/old", "music_folders": ["/new"]})", Json::array({"/new"})},
        {R"({"music_folder": ""})", Json::array()},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "config.json", c.file);
        Config config(dir / "config.json");
        EXPECT_EQ(config.get("music_folders"), c.expected) << c.file;
        EXPECT_TRUE(config.get("music_folder").is_null());
        // Any set() rewrites the file, which lets the checks below look at the migrated form on
        // disk as well as in memory.
        config.set("volume", 1);
        Json written = Json::parse(read_text(dir / "config.json"));
        EXPECT_FALSE(written.contains("music_folder"));
        EXPECT_EQ(written["music_folders"], c.expected);
    }
}

// Bad content must not stop the program: the file is moved to config.json.bad byte for byte, the
// defaults apply, and the next set() starts a new config.json.
TEST(Config, UnreadableFilesAreSetAsideAndDefaultsUsed) {
    std::vector<std::string> bad_files = {
        R"({"port": 9000, "volu)",     // truncated
        R"([1, 2, 3])",                // valid JSON, not an object
        "{\"language\": \"fr\xE9\"}",  // not UTF-8
        "",
        // Nested too deep to be walked safely.
        "{\"port\": 9000, \"x\": " + elvoria::testing::deep_arrays(100000) + "}",
    };
    for (auto& deep : elvoria::testing::deep_documents()) bad_files.push_back(std::move(deep));
    for (const auto& text : bad_files) {
        SCOPED_TRACE(text.substr(0, 40));
        TempDir dir;
        write_text(dir / "config.json", "old bad");
        // A .bad file from an earlier failure is already there, so setting the new one aside has
        // to replace it.
        write_text(dir / "config.json.bad", "older");
        write_text(dir / "config.json", text);
        Config c(dir / "config.json");
        EXPECT_EQ(c.get("port"), 8765);
        EXPECT_FALSE(fs::exists(dir / "config.json"));
        // Compared inside EXPECT_TRUE so that a mismatch does not print a document nested 100000
        // levels deep.
        EXPECT_TRUE(read_text(dir / "config.json.bad") == text);
        c.set("port", 1);
        EXPECT_EQ(Json::parse(read_text(dir / "config.json"))["port"], 1);
    }
}

// A stored value wins over the default whatever its type, so get("port") gives the text "abc".
// get_int() cannot make a number of it and returns the caller's fallback, 7.
TEST(Config, UnknownKeysSurviveAndAnyTypeReplacesTheDefault) {
    TempDir dir;
    write_text(dir / "config.json", R"({"future_option": {"x": [1, 2]}, "port": "abc"})");
    Config c(dir / "config.json");
    EXPECT_EQ(c.get("port"), "abc");
    EXPECT_EQ(c.get_int("port", 7), 7);
    c.set("volume", 0.3);
    Json written = Json::parse(read_text(dir / "config.json"));
    EXPECT_EQ(written["future_option"], (Json{{"x", {1, 2}}}));
    EXPECT_TRUE(c.all().contains("future_option"));
}

TEST(Config, ConcurrentSetsAlwaysLeaveACompleteFile) {
    TempDir dir;
    Config c(dir / "config.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) c.set("key" + std::to_string(t), i);
        });
    }
    std::atomic<bool> done{false};
    int parsed = 0;
    std::thread reader([&] {
        while (!done) {
            std::string text = read_text(dir / "config.json");
            if (text.empty()) continue;
            // A failed assertion returns from this lambda alone, so the thread still ends and can
            // be joined.
            ASSERT_NO_THROW(Json::parse(text)) << text;
            ++parsed;
        }
    });
    for (auto& th : threads) th.join();
    // Raised once the writers have been joined, so the reader runs alongside all of their writes.
    done = true;
    reader.join();
    Json final = Json::parse(read_text(dir / "config.json"));
    // Each thread has a key of its own and counts from 0 to 49, so a lower number here would mean
    // that a later write was lost or overwritten by an older snapshot.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(final["key" + std::to_string(t)], 49);
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));
}

// With max_instances above 1 several programs own a Config over the same file.
TEST(Config, WritersInSeveralProcessesNeverTearTheFile) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    const Json folders = Json::array({"/musique", "/nas/audio"});
    // Written before the forks, so each child loads these folders and must carry them through its
    // own writes.
    Config(file).set("music_folders", folders);

    constexpr int WRITERS = 6, WRITES = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            Config c(file);
            for (int i = 0; i < WRITES; ++i) {
                try {
                    c.set("writer" + std::to_string(w), i);
                } catch (...) {
                    // The exception is counted rather than let out: past this point the forked
                    // copy would go back into the test runner and carry on as a second one. The
                    // count reaches the parent as the exit status.
                    ++failed;
                }
            }
            ::_exit(failed > 0 ? 1 : 0);
        }
        children.push_back(pid);
    }
    // Meanwhile every read sees a whole file, as a program starting now would.
    int torn = 0, reads = 0;
    std::string torn_text;
    std::vector<int> statuses;
    for (pid_t pid : children) {
        int status = 0;
        // With WNOHANG, waitpid() gives 0 while the child still runs, so the file is read over and
        // over until that child ends. The children are taken in turn, which keeps the reads going
        // until the last one is done.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            std::string text = read_text(file);
            ++reads;
            // A discarded parse means that the read caught the file empty or cut; the start of
            // that text is kept for the failure message.
            if (Json::parse(text, nullptr, false).is_discarded()) {
                ++torn;
                torn_text = text.substr(0, 200);
            }
        }
        statuses.push_back(status);
    }
    for (int status : statuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads, e.g. " << torn_text;

    Config after(file);
    EXPECT_FALSE(fs::exists(dir / "config.json.bad"));
    EXPECT_EQ(after.get("music_folders"), folders);
    // The last writer's snapshot wins, whole.
    int finished = 0;
    // Each writer ends on 39. A process saves its own copy of the settings without merging in what
    // the others wrote meanwhile, so one key alone is expected to show that value.
    for (int w = 0; w < WRITERS; ++w)
        if (after.get("writer" + std::to_string(w)) == WRITES - 1) ++finished;
    EXPECT_EQ(finished, 1) << after.all().dump();
    // Apart from the settings, just the lock file may remain; a temporary left by one of the
    // writers fails here.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "config.json" || name == "config.json.lock") << name;
    }
}

// Both forms of temporary name are cleared by the next write, the plain one and the one with a
// suffix after a dash. "config.tmpl" starts with the same letters and must stay, so a bare prefix
// match would be too wide.
TEST(Config, TemporariesOfAWriteThatDiedAreRemovedByTheNext) {
    TempDir dir;
    for (const char* name : {"config.tmp", "config.tmp-4242-0a0b0c"})
        write_text(dir / name, "{\"half");
    write_text(dir / "config.tmpl", "not ours");
    Config c(dir / "config.json");
    c.set("volume", 0.25);
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));
    EXPECT_FALSE(fs::exists(dir / "config.tmp-4242-0a0b0c"));
    EXPECT_EQ(read_text(dir / "config.tmpl"), "not ours");
    EXPECT_EQ(Json::parse(read_text(dir / "config.json"))["volume"], 0.25);
}

// The folder is not there, so the write throws, yet the new value stays in memory and get()
// returns it.
TEST(Config, WriteIntoAVanishedFolderFailsAndKeepsTheValue) {
    TempDir dir;
    Config c(dir / "gone" / "config.json");
    EXPECT_THROW(c.set("volume", 0.1), std::runtime_error);
    EXPECT_EQ(c.get("volume"), 0.1);
}

TEST(Config, WriteFailureReachesTheCallerAndKeepsTheValue) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempDir dir;
    fs::create_directories(dir / "ro");
    Config c(dir / "ro" / "config.json");
    // Without write permission the folder can still be entered and listed, but no file can be
    // created in it.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(c.set("volume", 0.1), std::runtime_error);
    EXPECT_EQ(c.get("volume"), 0.1);
}

// French uses a comma as decimal mark. Number code that followed the locale could read 0.5 as 0,
// or write 0,25 and break the JSON. The cache size is stored as text, which get_int() also turns
// into a number.
TEST(Config, NumbersReadAndWrittenTheSameInAFrenchLocale) {
    ELVORIA_IN_FRENCH(french);
    TempDir dir;
    write_text(dir / "config.json", R"({"volume": 0.5, "legacy_cache_mb": "512"})");
    Config c(dir / "config.json");
    EXPECT_EQ(c.get("volume"), 0.5);
    EXPECT_EQ(c.get_int("legacy_cache_mb", 0), 512);
    c.set("volume", 0.25);
    EXPECT_NE(read_text(dir / "config.json").find("\"volume\": 0.25"), std::string::npos);
    EXPECT_EQ(Config(dir / "config.json").get("volume"), 0.25);
}

// An empty variable counts as missing. Elsewhere than on Windows, XDG_DATA_HOME comes first, then
// .local/share under HOME; on Windows it is APPDATA, then the user's profile folder itself.
TEST(DataDir, BaseFolderRules) {
    // Stands in for the environment and reports an empty variable as unset. The map is captured by
    // value because the returned function outlives the argument.
    auto env = [](std::map<std::string, std::string> m) {
        return [m](const std::string& k) -> std::optional<std::string> {
            auto it = m.find(k);
            if (it == m.end() || it->second.empty()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(data_base_folder(false, env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/x");
    EXPECT_EQ(data_base_folder(false, env({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})),
              "/h/.local/share");
    EXPECT_EQ(data_base_folder(true, env({{"APPDATA", "C:/Users/a/AppData/Roaming"}})),
              "C:/Users/a/AppData/Roaming");
    EXPECT_EQ(data_base_folder(true, env({{"APPDATA", ""}, {"USERPROFILE", "C:/Users/a"}})),
              "C:/Users/a");
}

TEST(DataDir, FormerFolderIsRenamedWithItsContent) {
    TempDir base;
    write_text(base / "Tessaly" / "config.json", R"({"port": 1})");
    auto dir = data_dir_in(base.path());
    EXPECT_EQ(dir, base / "Elvoria");
    EXPECT_EQ(read_text(dir / "config.json"), R"({"port": 1})");
    EXPECT_FALSE(fs::exists(base / "Tessaly"));

    // An existing data folder wins: the former one is left alone.
    write_text(base / "Tessaly" / "x", "1");
    // Both folders exist now, so nothing may be renamed or merged: that would put the user's
    // current data at risk.
    data_dir_in(base.path());
    EXPECT_TRUE(fs::exists(base / "Tessaly" / "x"));
}

TEST(DataDir, CreatesMissingParentsAndFailsClearly) {
    TempDir base;
    EXPECT_TRUE(fs::is_directory(data_dir_in(base / "a" / "b")));
    // A regular file stands where a folder is needed, so the data folder cannot be made under it.
    write_text(base / "file", "x");
    EXPECT_THROW(data_dir_in(base / "file"), std::runtime_error);
}
