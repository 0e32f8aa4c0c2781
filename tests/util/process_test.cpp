#include "elvoria/util/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace elvoria::util;
using namespace std::chrono_literals;

TEST(Process, CapturesBothOutputsAndExitCode) {
    auto r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, StandardInputIsTheNullDevice) {
    // `cat` would block forever on an inherited terminal or pipe.
    RunOptions o;
    o.timeout = 5s;
    auto r = run({"cat"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    auto r = run({"printf", "%s|", "a b", "$(echo x)", ";rm -rf /"});
    EXPECT_EQ(r.out, "a b|$(echo x)|;rm -rf /|");
}

TEST(Process, TimeOutKillsTheWholeGroupAndReaps) {
    auto start = std::chrono::steady_clock::now();
    try {
        // The grandchild holds the pipe open: killing only the shell would hang us.
        RunOptions o;
        o.timeout = 300ms;
        run({"/bin/sh", "-c", "sleep 30 & sleep 30"}, o);
        FAIL() << "expected a time-out";
    } catch (const ProcessError& e) {
        EXPECT_TRUE(e.timed_out());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, MissingProgramIsAStartFailure) {
    try {
        run({"/nonexistent/tool", "x"});
        FAIL();
    } catch (const ProcessError& e) {
        EXPECT_FALSE(e.timed_out());
    }
    EXPECT_THROW(run({}), ProcessError);
}

TEST(Process, ChattyChildIsCappedButNeverBlocks) {
    RunOptions o;
    o.max_output = 1000;
    o.timeout = 20s;
    auto r = run({"/bin/sh", "-c", "head -c 20000000 /dev/zero; echo done >&2"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_EQ(r.err, "done\n");
}

TEST(Process, WorkingFolderAndEnvironment) {
    auto dir = std::filesystem::temp_directory_path();
    RunOptions o;
    o.cwd = dir;
    o.env = {{"ELVORIA_TEST_VALUE", "42"}};
    auto r = run({"/bin/sh", "-c", "pwd; echo $ELVORIA_TEST_VALUE"}, o);
    EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\n42\n");
}

TEST(Process, BackgroundChildStderrAndKill) {
    SpawnOptions so;
    so.capture_stderr = true;
    Child c = spawn({"/bin/sh", "-c", "echo started >&2; exec sleep 30"}, so);
    EXPECT_TRUE(c.running());
    char buf[16] = {};
    ASSERT_GT(::read(c.stderr_fd(), buf, 8), 0);
    EXPECT_EQ(std::string(buf, 8), "started\n");
    c.kill();
    EXPECT_FALSE(c.running());

    Child done = spawn({"/bin/sh", "-c", "exit 7"});
    EXPECT_EQ(done.wait(), 7);
}

TEST(Process, FindOnPath) {
    EXPECT_TRUE(find_on_path("sh").has_value());
    EXPECT_FALSE(find_on_path("elvoria-no-such-tool").has_value());
}

TEST(Process, DetachedCopyRunsInASessionOfItsOwn) {
    auto dir = std::filesystem::temp_directory_path() / ("elvoria-detach-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "sid";
    spawn_detached({"/bin/sh", "-c", "ps -o sid= -p $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()});
    for (int i = 0; i < 250 && !std::filesystem::exists(out); ++i) usleep(20000);
    ASSERT_TRUE(std::filesystem::exists(out));
    std::ifstream in(out);
    long sid = 0;
    in >> sid;
    EXPECT_GT(sid, 0);
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    std::filesystem::remove_all(dir);
    EXPECT_THROW(spawn_detached({"/nonexistent/elvoria"}), ProcessError);
}
