/*
 * Runs the program without a window: it prints the reachable addresses, keeps a notice file with
 * the pairing code, and waits for SIGINT or SIGTERM. The termination signals have to be blocked
 * before other threads start, because the wait loop collects them synchronously. Each second
 * without such a signal, the loop lets the notice check whether its code still holds. Issuing and
 * refreshing share one mutex and one flag, which keep the file in step with the code.
 */
#include "elvoria/app/nogui.hpp"

#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "elvoria/app/startup.hpp"
#include "elvoria/core/debuglog.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/remote/remote_access.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::app {

std::string address_text(const std::vector<std::string>& addresses, int port) {
    std::string text =
        tr("{app} {version} sans interface (--nogui)", {{"app", APP_NAME}, {"version", VERSION}}) +
        "\n";
    for (const auto& address : addresses) text += fmt::format("  http://{}:{}\n", address, port);
    return text;
}

std::string nogui_text(const std::vector<std::string>& addresses, int port,
                       const std::string& code, const std::vector<std::string>& notices) {
    std::string text = address_text(addresses, port);
    for (const auto& notice : notices) text += notice + "\n";
    if (!code.empty())
        text += tr("Code de jumelage (10 minutes) : {code}", {{"code", code}}) + "\n";
    else
        text += tr("Aucun code de jumelage valide : pour en obtenir un, lancez elvoria --pair") +
                "\n";
    return text;
}

// Blocking and waiting both use this one set; a signal waited for but not blocked could end the
// process through its default action.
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

void wait_for_termination(const std::function<void()>& each_second) {
    sigset_t set = termination_set();
    struct timespec second {1, 0};
    for (;;) {
        int sig = sigtimedwait(&set, nullptr, &second);
        if (sig == SIGINT || sig == SIGTERM) return;
        // EAGAIN means the second ran out and EINTR that some other signal's handler ran; both go
        // on to `each_second`. Another error would come back at once on every turn, so it ends the
        // wait.
        if (sig < 0 && errno != EAGAIN && errno != EINTR) return;
        if (each_second) each_second();
    }
}

namespace {

std::vector<std::string> address_list(const Json& status) {
    std::vector<std::string> list;
    if (status.contains("addresses") && status["addresses"].is_array())
        for (const auto& a : status["addresses"])
            if (a.is_string()) list.push_back(a.get<std::string>());
    return list;
}

}  // namespace

HeadlessNotice::HeadlessNotice(std::filesystem::path data, remote::RemoteAccess& remote,
                               std::vector<std::string> notices)
    : data_(std::move(data)), remote_(remote), notices_(std::move(notices)) {}

// Keeps only the addresses that are strings, and reports port 0 when the remote access has none.
Json HeadlessNotice::where() {
    Json status = remote_.status();
    Json addresses = Json::array();
    for (const auto& a : address_list(status)) addresses.push_back(a);
    return Json{{"addresses", addresses}, {"port", remote_.port().value_or(0)}};
}

void HeadlessNotice::write(const std::string& text) {
    // The code lets a phone in: nobody else on the PC reads it.
    try {
        util::write_file_atomic(data_ / "nogui.txt", text,
                                std::filesystem::path((data_ / "nogui.txt").string() + ".part"),
                                0600);
    } catch (const std::exception& e) {
        // The service still works (a full disk), but neither nogui.txt nor the instance
        // file that `elvoria --pair` needs may exist: the error output is all that is left.
        // Never stdout, which the journal keeps for the addresses.
        debuglog::log.warning("nogui.txt non écrit : {}", e.what());
        std::fprintf(stderr, "%s : %s\n%s", APP_NAME, e.what(), text.c_str());
        std::fflush(stderr);
    }
}

Json HeadlessNotice::issue() {
    Json place = where();
    // The lock covers making the code, writing it and setting `shown_`. Without it, a refresh() on
    // another thread could write the "no valid code" text over a code that was just issued.
    std::lock_guard lock(mutex_);
    Json code = remote_.new_code();
    write(nogui_text(address_list(place), place["port"].get<int>(),
                     code["code"].get<std::string>(), notices_));
    shown_ = true;
    place["code"] = code["code"];
    place["expires_in"] = code["expires_in"];
    return place;
}

void HeadlessNotice::refresh() {
    Json place = where();
    std::lock_guard lock(mutex_);
    // `shown_` means the file currently shows a code. When that code is gone, the first refresh
    // rewrites the file and clears the flag, so the following ones return here without writing
    // again until issue() is called.
    if (!shown_ || remote_.pairing().has_code()) return;
    write(nogui_text(address_list(place), place["port"].get<int>(), "", notices_));
    shown_ = false;
}

int serve_headless(HeadlessNotice& notice) {
    // The journal of a user service keeps stdout: the addresses, never the code.
    Json place = notice.where();
    std::fputs(address_text(address_list(place), place["port"].get<int>()).c_str(), stdout);
    std::fflush(stdout);
    // issue() comes after the addresses are flushed, so they are out even if making the code
    // throws.
    notice.issue();
    wait_for_termination([&] {
        try {
            notice.refresh();
        } catch (const std::exception& e) {
            // Caught inside the callback so that one failed refresh does not end the service; the
            // next second tries again.
            std::fprintf(stderr, "%s : %s\n", APP_NAME, e.what());
        }
    });
    return 0;
}

}  // namespace elvoria::app
