// The instance limit: slot locks between processes, the published port and key,
// and the knock that brings the first instance to the front.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "elvoria/app/instance.hpp"
#include "elvoria/util/process.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::TempDir;
using elvoria::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using elvoria::testing::VirtualDisplay;
using elvoria::testing::wait_for;

namespace {

// A one-connection-at-a-time HTTP listener on loopback that answers every request
// with `status` (or never answers) and remembers the request lines.
class Listener {
  public:
    // When the constructor returns the socket is listening and port is set, so a test can publish
    // the port at once. With silent set, a request is recorded but gets no reply.
    explicit Listener(int status, bool silent = false) : status_(status), silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port is left at 0, so the system picks a free one.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        // Reads back the port the system chose, which arrives in network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started last, when the socket and all members the thread uses are ready.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // The way out of the loop: accept fails once the destructor has shut the socket
                // down.
                if (c < 0) return;
                char buf[4096];
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // A client that closes without sending anything leaves no line and gets no reply.
                if (n > 0) {
                    std::string text(buf, static_cast<std::size_t>(n));
                    {
                        // The line is stored before the reply goes out, so a test that has its
                        // answer can read lines() without waiting. The lock is dropped before the
                        // send or the sleep.
                        std::lock_guard lock(mutex_);
                        // Keeps the text up to the first line end: "GET /x HTTP/1.1\r\nHost: y" is
                        // stored as "GET /x HTTP/1.1".
                        lines_.push_back(text.substr(0, text.find("\r\n")));
                    }
                    if (silent_) {
                        // Longer than the three seconds after which the knock should give up, so
                        // the connection is still open and unanswered at that moment.
                        std::this_thread::sleep_for(3500ms);
                    } else {
                        // A length of 0 tells the client that the reply is complete with its
                        // headers.
                        std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                            " X\r\nContent-Length: 0\r\n\r\n";
                        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                    }
                }
                ::close(c);
            }
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The shutdown above wakes a thread waiting in accept. One still in the silent sleep is
        // waited for, so this can take up to 3.5 seconds.
        thread_.join();
    }
    // Returns a copy made under the lock, as the thread may be adding a line.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int port = 0;

  private:
    int status_;
    bool silent_;
    int fd_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST(Instance, SlotsAreTakenInOrderUpToTheLimit) {
    TempDir data;
    // Four locks on one folder stand for four instances. They must exclude each other even within
    // a single process.
    app::InstanceLock a(data.path()), b(data.path()), c(data.path()), d(data.path());
    // Slots count from 1; 0 means that none is held.
    EXPECT_EQ(a.slot(), 0);
    ASSERT_TRUE(a.acquire(3));
    ASSERT_TRUE(b.acquire(3));
    EXPECT_EQ(a.slot(), 1);
    EXPECT_EQ(b.slot(), 2);
    // A lower limit for a later start: slot 3 is beyond it.
    EXPECT_FALSE(c.acquire(2));
    // The limit is also accepted as text, and "3" opens the third slot that the limit of 2 had
    // refused.
    ASSERT_TRUE(c.acquire("3"));
    EXPECT_EQ(c.slot(), 3);
    EXPECT_FALSE(d.acquire(3));
    EXPECT_EQ(d.slot(), 0);
    // Frees the slot in the middle: d then gets 2, the lowest free one, rather than a number past
    // the limit.
    b.release();
    EXPECT_EQ(b.slot(), 0);
    ASSERT_TRUE(d.acquire(3));
    EXPECT_EQ(d.slot(), 2);
    for (int n = 1; n <= 3; ++n) {
        auto lock = data / ("instance-" + std::to_string(n) + ".lock");
        EXPECT_TRUE(fs::exists(lock));
        // The files stay empty and in place; a slot is taken by the lock on its file, not by the
        // file being there.
        EXPECT_EQ(fs::file_size(lock), 0u);
    }
    EXPECT_FALSE(fs::exists(data / "instance-4.lock"));
    EXPECT_NE(a.key(), b.key());
    EXPECT_EQ(a.key().size(), 22u);
}

TEST(Instance, SlotOfAProcessThatDiedIsFreeAgain) {
    TempDir data;
    auto lock = data / "instance-1.lock";
    // The file is there before anybody locks it, and on its own it must not count as a taken slot.
    write_text(lock, "");
    // With --no-fork, flock turns into sleep itself, so the process killed below is the one
    // holding the lock. A forked sleep would live on with the lock still open.
    util::Child holder =
        util::spawn({"flock", "--no-fork", "--exclusive", lock.string(), "sleep", "60"});
    ASSERT_TRUE(wait_for(
        [&] {
            // Tries the slot until it is refused, which shows that flock holds it. A probe that
            // succeeds releases the slot again, so that flock can get it.
            app::InstanceLock probe(data.path());
            bool free = probe.acquire(1);
            probe.release();
            return !free;
        },
        5s));
    holder.kill();
    app::InstanceLock next(data.path());
    EXPECT_TRUE(next.acquire(1));
    EXPECT_EQ(next.slot(), 1);
}

TEST(Instance, LockFileThatCannotBeCreatedIsAnError) {
    TempDir data;
    app::InstanceLock lock(data / "no" / "folder");
    // An exception, because false already means that every allowed slot is taken.
    EXPECT_THROW(lock.acquire(1), std::system_error);
}

TEST(Instance, PublishAndWakeFirst) {
    TempDir data;
    // second never takes a slot: the knock needs only what the first has published in the shared
    // folder.
    app::InstanceLock first(data.path()), second(data.path());
    EXPECT_FALSE(second.wake_first());  // nothing published yet

    Listener front(204);
    ASSERT_TRUE(first.acquire(1));
    first.publish(front.port);
    Json record = Json::parse(read_text(data / "instance-1.json"));
    // Compared as a whole, so the record may hold nothing beyond the port and the key.
    EXPECT_EQ(record, (Json{{"port", front.port}, {"key", first.key()}}));
    EXPECT_TRUE(second.wake_first());
    // One knock makes exactly one request, with the published key in its path.
    EXPECT_EQ(front.lines(),
              std::vector<std::string>{"GET /app/focus/" + first.key() + " HTTP/1.1"});

    // Any answer but 204, a dead port, or damaged files give false.
    Listener refusing(404);
    // Publishing again replaces the record, so the next knock goes to the new port.
    first.publish(refusing.port);
    EXPECT_FALSE(second.wake_first());
    int dead = 0;
    {
        // Gone at the end of the block, which leaves a port that was real but where nobody
        // listens.
        Listener gone(204);
        dead = gone.port;
    }
    first.publish(dead);
    EXPECT_FALSE(second.wake_first());
    // In turn: empty, not JSON, not an object, no key, no port, and a port that is not a number.
    // None may throw.
    for (const char* text : {"", "not json", "[]", "{\"port\": 1}", "{\"key\": \"abc\"}",
                             "{\"port\": \"x\", \"key\": \"a\"}"}) {
        write_text(data / "instance-1.json", text);
        EXPECT_FALSE(second.wake_first()) << text;
    }
    for (const auto& deep : elvoria::testing::deep_documents()) {
        write_text(data / "instance-1.json", deep);
        // Only the first 12 characters are printed if the check fails, to keep the message short.
        EXPECT_FALSE(second.wake_first()) << deep.substr(0, 12);
    }
}

TEST(Instance, WakeFirstGivesUpAfterThreeSeconds) {
    TempDir data;
    Listener silent(204, true);
    // Written by hand, since the knock reads the record and no instance has to hold the slot.
    write_text(data / "instance-1.json", Json{{"port", silent.port}, {"key", "abc"}}.dump());
    app::InstanceLock second(data.path());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.wake_first());
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the knock did wait for a reply instead of failing at the
    // connection; the upper one leaves room for a slow machine.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 4500ms);
}

TEST(Instance, SecondProgramStartExitsAndLeavesTheFirstRunning) {
    TempDir base;
    util::SpawnOptions o;
    o.env = {{"XDG_DATA_HOME", base.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    const std::string program = ELVORIA_BINARY_DIR "/bin/elvoria";
    const fs::path data = base / "Elvoria";
    write_text(data / "config.json", elvoria::testing::private_ports_config());
    util::Child first = util::spawn({program, "--nogui"}, o);
    // Both files are needed: nogui.txt shows that the service has reached its headless state, and
    // the record holds the port read next.
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(data / "nogui.txt") && fs::exists(data / "instance-1.json"); },
        20s));
    // Kept whole, to show later that the second start did not write over it.
    Json record = Json::parse(read_text(data / "instance-1.json"));
    const int port = record["port"].get<int>();

    // The media server is up on the published port and serves the page to loopback.
    util::RunOptions ro;
    ro.timeout = 20s;
    auto page = util::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                           "http://127.0.0.1:" + std::to_string(port) + "/ui/index.html"},
                          ro);
    EXPECT_EQ(page.out, "200");
    // Taken away so that its return can only mean a new write: the second start must not cause
    // one, the third must.
    fs::remove(data / "nogui.txt");

    util::RunOptions run;
    run.timeout = 20s;
    run.env = o.env;
    auto start = std::chrono::steady_clock::now();
    auto second = util::run({program, "--nogui"}, run);
    // A service beyond the limit fails loudly, so that its manager shows it.
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find("max_instances"), std::string::npos) << second.err;
    // The refusal has to come quickly, well inside the 20 seconds the run is allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(fs::exists(data / "nogui.txt"));  // it never got as far as the headless loop
    EXPECT_EQ(Json::parse(read_text(data / "instance-1.json")), record);
    EXPECT_TRUE(first.running());

    ::kill(first.pid(), SIGTERM);
    // The slot is held until the process has ended, so the third start has to wait for this.
    ASSERT_TRUE(wait_for([&] { return !first.running(); }, 10s));
    // With the first gone its slot is free again.
    util::Child third = util::spawn({program, "--nogui"}, o);
    // Waits for nogui.txt because a record from the first service may still lie in the folder.
    ASSERT_TRUE(wait_for([&] { return fs::exists(data / "nogui.txt"); }, 20s));
    // Same slot, new key: a key read from an earlier run does not fit the next one.
    EXPECT_NE(Json::parse(read_text(data / "instance-1.json"))["key"], record["key"]);
    ::kill(third.pid(), SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !third.running(); }, 10s));
}

TEST(Instance, SecondStartKnocksOnTheFirstWindow) {
    if (!util::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    VirtualDisplay display(150);
    // An empty name means that no display could be started.
    ASSERT_FALSE(display.name.empty()) << "no free X display";
    TempDir base;
    const fs::path data = base / "Elvoria";
    util::SpawnOptions o;
    // Both starts use the same display and data folder, and without --nogui each would open a
    // window.
    o.env = {{"XDG_DATA_HOME", base.path().string()},
             {"DISPLAY", display.name},
             {"WAYLAND_DISPLAY", ""},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    const std::string program = ELVORIA_BINARY_DIR "/bin/elvoria";
    util::Child first = util::spawn({program}, o);
    // The record can appear before the window is able to answer, so the knock itself is polled
    // further down.
    ASSERT_TRUE(wait_for([&] { return fs::exists(data / "instance-1.json"); }, 30s));
    Json record = Json::parse(read_text(data / "instance-1.json"));
    const std::string focus = "http://127.0.0.1:" + std::to_string(record["port"].get<int>()) +
                              "/app/focus/" + record["key"].get<std::string>();
    util::RunOptions ro;
    ro.timeout = 20s;
    auto status = [&](const std::string& url) {
        return util::run(
                   {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", url},
                   ro)
            .out;
    };
    // The window answers the knock once it exists, and only with the right key.
    EXPECT_TRUE(wait_for([&] { return status(focus) == "204"; }, 60s));
    EXPECT_EQ(status(focus + "x"), "404");

    util::RunOptions run;
    run.timeout = 30s;
    run.env = o.env;
    auto second = util::run({program}, run);
    // Success here, unlike the refused service with its 1: the window already open has been
    // brought forward, which is what the user wanted.
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(first.running());
    // The second start must leave the record alone, or later knocks would go to a program that has
    // ended.
    EXPECT_EQ(Json::parse(read_text(data / "instance-1.json")), record);
    ::kill(first.pid(), SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !first.running(); }, 10s));
}
