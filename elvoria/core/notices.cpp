/*
 * Keeps user messages in one process-wide list behind a mutex; taking them swaps the list out, so
 * each message is handed over once.
 */
#include "elvoria/core/notices.hpp"

#include <mutex>

namespace elvoria::core {

namespace {
std::mutex mutex;
std::vector<std::string> pending;
}  // namespace

void add_notice(std::string message) {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(message));
}

std::vector<std::string> take_notices() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    out.swap(pending);
    return out;
}

}  // namespace elvoria::core
