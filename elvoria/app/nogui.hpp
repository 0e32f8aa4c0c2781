#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace elvoria::app {

// The text of nogui.txt: the first line, one line per address, the pairing code.
std::string nogui_text(const std::vector<std::string>& addresses, int port,
                       const std::string& code);

// Blocks the termination signals in the calling thread (and the threads it starts
// afterwards), so that only the headless loop receives them.
void block_termination_signals();

// Waits, waking every second, until SIGINT or SIGTERM arrives.
void wait_for_termination();

}  // namespace elvoria::app
