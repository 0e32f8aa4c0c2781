#pragma once
#include <chrono>

namespace elvoria::util {

// Seconds since the Unix epoch, the way every stored time is kept.
inline double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace elvoria::util
