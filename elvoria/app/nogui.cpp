#include "elvoria/app/nogui.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "elvoria/app/startup.hpp"

namespace elvoria::app {

std::string nogui_text(const std::vector<std::string>& addresses, int port,
                       const std::string& code) {
    std::string text = fmt::format("{} {} sans interface (--nogui)\n", APP_NAME, VERSION);
    for (const auto& address : addresses) text += fmt::format("  http://{}:{}\n", address, port);
    if (!code.empty()) text += fmt::format("Code de jumelage (10 minutes) : {}\n", code);
    return text;
}

static sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void block_termination_signals() {
    sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_termination() {
    sigset_t set = termination_set();
    struct timespec second {1, 0};
    for (;;) {
        int sig = sigtimedwait(&set, nullptr, &second);
        if (sig == SIGINT || sig == SIGTERM) return;
        if (sig < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

}  // namespace elvoria::app
