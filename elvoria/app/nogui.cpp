/*
 * Runs the program as a service without a window: it issues a pairing code, waits for SIGINT or
 * SIGTERM, and replaces the code after it is spent. The signals must be blocked before other
 * threads start, because the loop collects them with sigtimedwait. The pairing callback only
 * raises a flag; the once-a-second step of the loop reads it and issues the next code.
 */
#include "elvoria/app/nogui.hpp"

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "elvoria/app/startup.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/remote/remote_access.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::app {

std::string nogui_text(const std::vector<std::string>& addresses, int port,
                       const std::string& code) {
    std::string text = fmt::format("{} {} sans interface (--nogui)\n", APP_NAME, VERSION);
    for (const auto& address : addresses) text += fmt::format("  http://{}:{}\n", address, port);
    // An empty code leaves the line out.
    if (!code.empty()) text += fmt::format("Code de jumelage (10 minutes) : {}\n", code);
    return text;
}

// Blocking and waiting both use this set, so they cannot disagree on the signals.
static sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Left unblocked, these signals would by default end the process before the loop could return.
void block_termination_signals() {
    sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_termination(const std::function<void()>& each_second) {
    sigset_t set = termination_set();
    struct timespec second {1, 0};
    for (;;) {
        // Returns the signal number, or -1 with EAGAIN once the second has passed.
        int sig = sigtimedwait(&set, nullptr, &second);
        if (sig == SIGINT || sig == SIGTERM) return;
        // Any other error ends the wait, since it could come back at once on each turn and keep
        // the loop spinning.
        if (sig < 0 && errno != EAGAIN && errno != EINTR) return;
        if (each_second) each_second();
    }
}

namespace {

// Each fresh code after a spent one waits twice as long as the last, so that
// guessing through code after code stays hopeless while a blocked owner waits
// seconds, not a restart.
constexpr std::chrono::seconds FIRST_REISSUE{10};
// The waits run 10, 20, 40 and so on to 1280 seconds; the next doubling, 2560, is cut to 1800.
constexpr std::chrono::seconds LONGEST_REISSUE{1800};

// Makes a new code on each call, then writes it with the current addresses. With no port known,
// the text shows 0.
void issue_code(const std::filesystem::path& data, remote::RemoteAccess& remote) {
    std::string code = remote.new_code()["code"].get<std::string>();
    Json addresses = remote.status()["addresses"];
    std::vector<std::string> list;
    for (const auto& a : addresses) list.push_back(a.get<std::string>());
    std::string text = nogui_text(list, remote.port().value_or(0), code);
    // The code lets a phone in: nobody else on the PC reads it.
    bool written = true;
    try {
        util::write_file_atomic(data / "nogui.txt", text,
                                std::filesystem::path((data / "nogui.txt").string() + ".part"), 0600);
    } catch (const std::exception& e) {
        // The service still works (a full disk); the code then only reaches the console.
        written = false;
        debuglog::log.warning("nogui.txt non écrit : {}", e.what());
        std::fprintf(stderr, "%s : %s\n", APP_NAME, e.what());
    }
    // When stdout is not a terminal, the code is printed there only if the file could not be
    // written.
    if (!written || isatty(STDOUT_FILENO)) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace

int serve_headless(const std::filesystem::path& data, remote::RemoteAccess& remote) {
    auto spent = std::make_shared<std::atomic<bool>>(false);
    // Set before the first code goes out, so that code's end is not missed.
    remote.pairing().set_on_spent([spent] { spent->store(true); });
    issue_code(data, remote);
    using Clock = std::chrono::steady_clock;
    std::chrono::seconds wait = FIRST_REISSUE;
    std::optional<Clock::time_point> due;
    wait_for_termination([&] {
        // exchange clears the flag as it reads it, and a replacement already due is not put off by
        // a later spent code.
        if (!due && spent->exchange(false)) due = Clock::now() + wait;
        if (!due || Clock::now() < *due) return;
        due.reset();
        // Doubled before the code is issued; the wait does not shrink again while this loop runs.
        wait = std::min(wait * 2, LONGEST_REISSUE);
        try {
            issue_code(data, remote);
        } catch (const std::exception& e) {
            // A failed replacement is reported and the service keeps running.
            std::fprintf(stderr, "%s : %s\n", APP_NAME, e.what());
        }
    });
    // Removes the callback once the loop is over.
    remote.pairing().set_on_spent(nullptr);
    return 0;
}

}  // namespace elvoria::app
