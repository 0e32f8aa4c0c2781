// The way out: a thread blocked for ever inside stdio (a read from a FIFO that never
// gets data, a stream another thread keeps locked) must not keep the process alive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "elvoria/app/exit.hpp"
#include "elvoria/util/json.hpp"
#include "tests/app/service.hpp"
#include "tests/support/temp_dir.hpp"

using elvoria::testing::TempDir;
using namespace std::chrono_literals;

namespace {

struct Ended {
    bool exited = false;  // false: still running after the wait, then killed
    int status = -1;
    std::string out;
};

// Forks; the child starts `hold` on a thread that never returns, writes "bye" to a
// buffered standard output when `say_bye` (the holder may own it) and leaves with 7.
Ended leave_while(const std::function<void()>& hold, bool say_bye) {
    int out[2];
    if (::pipe(out) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::thread([hold] {
            hold();
            for (;;) ::pause();
        }).detach();
        std::this_thread::sleep_for(200ms);  // let the holder block first
        if (say_bye) std::fputs("bye\n", stdout);
        elvoria::app::leave(7);
    }
    ::close(out[1]);
    Ended e;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            e.exited = true;
            e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!e.exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    char buf[256];
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        e.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return e;
}

}  // namespace

TEST(Leave, EndsAtOnceWhileAnotherThreadIsStuckInStdio) {
    TempDir dir;
    const std::string fifo = (dir / "never.mp3").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::function<void()> hold;
        bool output_kept;  // standard output itself free, so "bye" must get out
    } cases[] = {
        {"a read from a FIFO that never gets data",
         [fifo] {
             // Both ends in one stream: the open returns, the read waits for ever.
             std::FILE* f = std::fopen(fifo.c_str(), "r+");
             char c;
             if (f) (void)std::fread(&c, 1, 1, f);
         },
         true},
        {"a stream of its own kept locked", [] { ::flockfile(std::fopen("/dev/null", "r")); },
         true},
        {"standard error kept locked", [] { ::flockfile(stderr); }, true},
        {"standard output kept locked", [] { ::flockfile(stdout); }, false},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        Ended e = leave_while(c.hold, c.output_kept);
        EXPECT_TRUE(e.exited) << c.name << ": still running after 10 s";
        if (!e.exited) continue;
        EXPECT_EQ(e.status, 7) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
        if (c.output_kept) {
            EXPECT_EQ(e.out, "bye\n") << c.name;
        }
    }
}

// The headless service with a phone whose request reads a FIFO lying in a music folder:
// the read never ends, and SIGTERM must still end the program and free its slot.
TEST(Leave, TerminationEndsTheServiceWhileAPhoneReadHangsOnAFifo) {
    namespace fs = std::filesystem;
    using elvoria::Json;
    using elvoria::testing::Service;
    using elvoria::testing::wait_for;
    TempDir dir;
    const fs::path music = dir / "music";
    fs::create_directories(music);
    const fs::path fifo = music / "stuck.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A writer that never writes: the program's open returns and its read waits.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const Json settings{{"music_folders", {music.string()}}};

    {
        Service service(dir / "xdg", "fr", settings);
        ASSERT_EQ(service.failure, "");
        // The phone's request hangs with the program's read; the phone gives up.
        service.call("file_track_ids", Json::array({fifo.string()}), 3);

        const auto start = std::chrono::steady_clock::now();
        ::kill(service.child.pid(), SIGTERM);
        const bool ended = wait_for([&] { return !service.child.running(); }, 10s);
        EXPECT_TRUE(ended) << "SIGTERM did not end the service";
        if (ended) {
            RecordProperty("exit_ms",
                           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count()));
        }
    }
    ::close(writer);

    // Its slot is free again: the next start runs instead of exiting silently.
    Service next(dir / "xdg", "fr", settings);
    EXPECT_EQ(next.failure, "");
}
