#pragma once
#include <chrono>
#include <ctime>
#include <string>

namespace elvoria::util {

// Seconds since the Unix epoch, the way every stored time is kept.
inline double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// `when` in local time through a strftime pattern (file names, log lines, dates shown).
inline std::string local_time_text(const char* pattern, std::time_t when = std::time(nullptr)) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[128];
    return std::string(text, std::strftime(text, sizeof text, pattern, &local));
}

}  // namespace elvoria::util
