#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace elvoria::remote {
class RemoteAccess;
}

namespace elvoria::app {

// The text of nogui.txt: the first line, one line per address, the pairing code.
std::string nogui_text(const std::vector<std::string>& addresses, int port,
                       const std::string& code);

// Blocks the termination signals in the calling thread (and the threads it starts
// afterwards), so that only the headless loop receives them.
void block_termination_signals();

// Waits, waking every second, until SIGINT or SIGTERM arrives; `each_second` runs at
// every wake.
void wait_for_termination(const std::function<void()>& each_second = {});

// The headless loop: a pairing code in nogui.txt (and on the console), a fresh one
// whenever wrong tries use it up, until a termination signal.
int serve_headless(const std::filesystem::path& data, remote::RemoteAccess& remote);

}  // namespace elvoria::app
