#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::remote {
class RemoteAccess;
}

namespace elvoria::app {

// The first line and one line per address: what the service prints at start.
std::string address_text(const std::vector<std::string>& addresses, int port);

// The text of nogui.txt: the address lines, the notices (one a line), then the pairing
// code, or how to get one when `code` is empty.
std::string nogui_text(const std::vector<std::string>& addresses, int port,
                       const std::string& code, const std::vector<std::string>& notices = {});

// Blocks the termination signals in the calling thread (and the threads it starts
// afterwards), so that only the headless loop receives them.
void block_termination_signals();

// Waits, waking every second, until SIGINT or SIGTERM arrives; `each_second` runs at
// every wake.
void wait_for_termination(const std::function<void()>& each_second = {});

// nogui.txt of a headless service, kept in step with its one pairing code.
class HeadlessNotice {
  public:
    HeadlessNotice(std::filesystem::path data, remote::RemoteAccess& remote,
                   std::vector<std::string> notices);
    // A fresh code for 10 minutes, written to nogui.txt; {"code", "expires_in",
    // "addresses", "port"}.
    Json issue();
    // Once the code is spent or expired, nogui.txt says that none is valid.
    void refresh();
    // {"addresses", "port"} of the remote access.
    Json where();

  private:
    void write(const std::string& text);
    std::filesystem::path data_;
    remote::RemoteAccess& remote_;
    std::vector<std::string> notices_;
    std::mutex mutex_;
    bool shown_ = false;
};

// The headless loop: the addresses on stdout, a pairing code in nogui.txt, until a
// termination signal.
int serve_headless(HeadlessNotice& notice);

}  // namespace elvoria::app
