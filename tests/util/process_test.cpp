/*
 * Runs real programs, many of them small shell scripts, to pin down how children are started,
 * watched and ended. Tests of run look at the exit code and captured output, or at the
 * ProcessError thrown for a failed start, a time-out or a stall. Tests of spawn and spawn_detached
 * follow children that outlive the call, through pipes and files. The ProcessChildren tests form a
 * pair: DieWithUs starts this same binary again to run Helper, and the two talk through
 * environment variables and pid files.
 */
#include "elvoria/util/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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
    // With this limit, a child left waiting for input fails the test instead of hanging it.
    o.timeout = 5s;
    auto r = run({"cat"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    // printf reuses its format for each further argument, so the bars show where one argument ends
    // and the next begins.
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
    // 20 MB is far more than a pipe holds, so head can only finish if the parent goes on reading
    // after its 1000 bytes are full. The word on stderr shows that the script got past it.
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
    // The shell does not find this folder in an inherited PWD, so it prints the path with symbolic
    // links resolved; the expected path must be resolved too.
    EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\n42\n");
}

TEST(Process, BackgroundChildStderrAndKill) {
    SpawnOptions so;
    so.capture_stderr = true;
    // exec puts sleep in the shell's place, so the process that is killed is the sleeping one
    // itself.
    Child c = spawn({"/bin/sh", "-c", "echo started >&2; exec sleep 30"}, so);
    EXPECT_TRUE(c.running());
    char buf[16] = {};
    // Blocks until the child has written, so no delay is needed; "started" and its newline are 8
    // bytes.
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
    auto dir =
        std::filesystem::temp_directory_path() / ("elvoria-detach-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "sid";
    // The argument after the script becomes $0, here the result file. It is written under another
    // name and then moved, so the loop below never finds it half written.
    spawn_detached(
        {"/bin/sh", "-c", "ps -o sid= -p $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()});
    // Waits at most 250 times 20 ms, or 5 s.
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

TEST(Process, StalledChildIsKilledLongBeforeItsTimeOut) {
    auto dir =
        std::filesystem::temp_directory_path() / ("elvoria-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    RunOptions o;
    o.timeout = 60s;
    o.watch = dir / "out";
    o.stall = 400ms;
    auto start = std::chrono::steady_clock::now();
    try {
        // Writes a little, then hangs.
        run({"/bin/sh", "-c", "echo x > \"$0\"; sleep 30", o.watch->string()}, o);
        FAIL() << "expected the stall to be caught";
    } catch (const ProcessError& e) {
        // A stall is reported in the same way as a time-out.
        EXPECT_TRUE(e.timed_out());
    }
    // 10 s lies well below both the child's 30 s sleep and the 60 s limit, so only the stall check
    // can have ended the run this early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // A child that keeps writing is never taken for stalled, however long it runs.
    auto r =
        run({"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8; do echo x >> \"$0\"; sleep 0.15; done",
             o.watch->string()},
            o);
    // Eight writes 0.15 s apart last about 1.2 s, three times the stall limit, while each gap
    // stays below it.
    EXPECT_EQ(r.exit_code, 0);
    std::filesystem::remove_all(dir);
}

// Run in a copy of this test program: starts children, then ends as told.
TEST(ProcessChildren, Helper) {
    // DieWithUs sets both variables; in an ordinary run of the whole program they are absent and
    // this test skips itself.
    const char* pidfile = std::getenv("ELVORIA_CHILDREN_PIDFILE");
    const char* how = std::getenv("ELVORIA_CHILDREN_END");
    if (!pidfile || !how) GTEST_SKIP() << "run by ProcessChildren.DieWithUs";
    // Started from a thread that ends at once, as a request thread does.
    Child direct, shell;
    std::thread([&] {
        direct = spawn({"sleep", "600"});
        shell = spawn({"/bin/sh", "-c", "sleep 600 & echo $! > \"$0\"; wait",
                       std::string(pidfile) + ".grand"});
    }).join();
    for (int i = 0; i < 250 && !std::filesystem::exists(std::string(pidfile) + ".grand"); ++i)
        usleep(20000);
    // Linux sends the parent-death signal when the thread that created a child ends, not only when
    // the whole process does. The pause gives such a signal time to arrive before the check below.
    usleep(200000);
    // Still alive after the thread that started them ended.
    if (!direct.running()) std::_Exit(3);
    {
        // DieWithUs takes the pid file as proof that the helper got this far, so it appears by
        // rename, already complete.
        std::ofstream(std::string(pidfile) + ".tmp") << direct.pid() << "\n";
        std::filesystem::rename(std::string(pidfile) + ".tmp", pidfile);
    }
    // SIGKILL lets no exit handler run, so nothing in this process can clean up; std::exit does
    // run them, but destroys neither of the local Child objects.
    if (std::string(how) == "kill") ::raise(SIGKILL);
    std::exit(0);
}

// Counts a zombie as gone, since it has ended and only waits to be reaped. The state letter
// follows the program name, which may itself hold brackets, hence the search for the last one: in
// "123 (sleep) Z" the bracket is at 10 and the letter at 12.
bool gone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Gives 0 when the file is missing or holds no number. Callers must rule that out before kill,
// where 0 means the caller's own process group.
long read_pid(const std::filesystem::path& p) {
    std::ifstream in(p);
    long pid = 0;
    in >> pid;
    return pid;
}

TEST(ProcessChildren, DieWithUs) {
    for (const char* how : {"kill", "exit"}) {
        SCOPED_TRACE(how);
        auto dir = std::filesystem::temp_directory_path() /
                   ("elvoria-children-" + std::to_string(::getpid()) + how);
        std::filesystem::create_directories(dir);
        auto pidfile = dir / "pid";
        RunOptions o;
        o.timeout = 60s;
        o.env = {{"ELVORIA_CHILDREN_PIDFILE", pidfile.string()}, {"ELVORIA_CHILDREN_END", how}};
        // /proc/self/exe is still this test binary when the child executes it, so the helper needs
        // no path of its own.
        auto r = run({"/proc/self/exe", "--gtest_filter=ProcessChildren.Helper"}, o);
        ASSERT_TRUE(std::filesystem::exists(pidfile)) << "exit " << r.exit_code << "\n" << r.out;
        const long direct = read_pid(pidfile);
        const long grand = read_pid(dir / "pid.grand");
        ASSERT_GT(direct, 0);
        bool direct_gone = false;
        for (int i = 0; i < 150 && !(direct_gone = gone(direct)); ++i) usleep(20000);
        EXPECT_TRUE(direct_gone) << "the converter outlived its parent";
        if (std::string(how) == "exit") {
            // A grandchild never sees the parent-death signal; the group kill at exit takes it.
            ASSERT_GT(grand, 0);
            bool grand_gone = false;
            for (int i = 0; i < 150 && !(grand_gone = gone(grand)); ++i) usleep(20000);
            EXPECT_TRUE(grand_gone);
        }
        // Leaves no 600 s sleeper behind when an expectation above has failed, or when the
        // grandchild was not checked.
        if (!gone(direct)) ::kill(static_cast<pid_t>(direct), SIGKILL);
        if (grand > 0 && !gone(grand)) ::kill(static_cast<pid_t>(grand), SIGKILL);
        std::filesystem::remove_all(dir);
    }
}
